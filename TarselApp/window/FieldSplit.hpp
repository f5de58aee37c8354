#pragma once
// The window's content: the field pane on the left and the inspector on the right,
// collapsed at launch. Opening or closing the inspector narrows or widens the FIELD,
// so the controller is told before (to keep the selection in place) and after.
#include <QSplitter>
#include <functional>

class QVariantAnimation;

namespace tarsel {

class FieldSplit : public QSplitter {
    Q_OBJECT
public:
    static constexpr int fieldMinimum = 320;
    static constexpr int inspectorMinimum = 280;
    static constexpr int inspectorMaximum = 320;
    static constexpr int inspectorWidth = 300;

    FieldSplit(QWidget *pane, QWidget *inspector, QWidget *parent = nullptr);

    bool inspectorShown() const { return shown_; }
    // Nothing happens, and no callback runs, when the inspector already is as asked.
    // `keepInPlace` false skips `beforeToggle` (an opening for a new selection).
    void setInspectorShown(bool shown, bool animated, bool keepInPlace = true);
    void setReduceMotion(bool on) { reduceMotion_ = on; }
    // "Show Inspector" or "Hide Inspector", for the menu item that toggles it.
    QString toggleTitle() const;

    std::function<void()> beforeToggle;
    std::function<void(bool shown)> onInspectorToggled;

public slots:
    void toggleInspector();

private:
    void applyInspectorWidth(int width);

    QWidget *inspector_;
    QVariantAnimation *animation_;
    bool shown_ = false;
    bool reduceMotion_ = false;
};

}  // namespace tarsel
