#pragma once
// The right-hand item of the window's split: it explains one thing at a time, a
// selection, the sources, or an activity reading (drawn by the reading view). The
// controller decides which and hands a content over; the inspector turns a selection
// or the sources into typographic blocks in a fixed column that does not scroll
// (what does not fit is cut off at the bottom), with up to two chips at its foot: the
// main chip ("Show Log", or "Show Source in File Manager" when a selection names a
// path that exists) and "Show in FIELD".
//
// Every text from the Core, the annotations or the selection passes through
// `displayText` and is drawn as plain text.
#include <QLabel>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "inspector/InspectorContent.hpp"
#include "readings/ReadingControls.hpp"
#include "readings/ReadingView.hpp"

namespace tarsel {

// A row's value: one selectable line that gives up its middle when it does not fit;
// copying a cut value copies all of it.
class InspectorValueLabel : public QLabel {
    Q_OBJECT
public:
    explicit InspectorValueLabel(QWidget *parent = nullptr);
    void setValue(const QString &value, const QFont &font, const QColor &color, int width);
    QString value() const { return value_; }
    bool cut() const { return cut_; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QString value_;
    bool cut_ = false;
};

class InspectorController : public QWidget {
    Q_OBJECT
public:
    static constexpr int preferredWidth = 300;
    static constexpr int minimumWidth = 280;
    static constexpr int maximumWidth = 320;
    static constexpr const char *revealTitle = "Show Source in File Manager";

    struct Block {
        enum class Kind { text, row, gap, rule };
        Kind kind = Kind::gap;
        StyledText text;          // text; a row's key
        double after = 0;         // text: the gap after it; gap: its height
        StyledText value;         // row
        std::optional<QString> note;  // row

        static Block textBlock(StyledText text, double after) { return {Kind::text, std::move(text), after, {}, {}}; }
        static Block gap(double height) { return {Kind::gap, {}, height, {}, {}}; }
        static Block rule() { return {Kind::rule, {}, 0, {}, {}}; }
    };

    explicit InspectorController(QWidget *parent = nullptr);

    std::function<void(const QString &path)> onReveal;
    std::function<void()> onShowLog;
    std::function<void()> onShowInField;

    // Does nothing when `content` equals the one shown.
    void showContent(const InspectorContent &content);
    const std::optional<InspectorContent> &content() const { return content_; }

    // Stores both, hands the filter to the reading view and renders everything again.
    void setPrivacy(bool enabled, DisplayText displayText);
    bool privacyEnabled() const { return privacyEnabled_; }
    const DisplayText &displayText() const { return displayText_; }

    // Whether the selection can be shown in the FIELD.
    void setShowInField(bool showInField);
    bool showInField() const { return showInField_; }

    ReadingView *reading() const { return reading_; }
    FlippedView *document() const { return document_; }
    // The chips, null until first used.
    Chip *button() const { return button_; }
    Chip *fieldButton() const { return fieldButton_; }
    const std::optional<QString> &revealPath() const { return revealPath_; }
    const std::vector<Block> &blocks() const { return blocks_; }

    QSize sizeHint() const override { return {preferredWidth, 600}; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void render();
    void layOutDocument();
    void updateChips();
    void ensureChips();
    void mainPressed();
    void header(const StyledText &eyebrow, const StyledText &title, const StyledText &state);
    void group(const std::string &title, bool metadata, const std::vector<Inspection::Row> &rows);
    QString displayed(const std::string &text) const { return shown(displayText_, text); }

    FlippedView *document_;
    ReadingView *reading_;
    Chip *button_ = nullptr;
    Chip *fieldButton_ = nullptr;
    std::optional<InspectorContent> content_;
    std::optional<QString> revealPath_;
    std::vector<Block> blocks_;
    bool mainShown_ = false;
    bool showInField_ = false;
    bool privacyEnabled_ = false;
    DisplayText displayText_;
    QSize laidOut_;
};

}  // namespace tarsel
