#pragma once
// TODAY: the day so far, typeset down one scrolling column (header, hours, measures,
// groups, token composition, failures, what the sources cannot tell). Some figures are
// targets that ask the inspector for the reading behind them; failures select the run.
//
// The document is rebuilt from scratch, and only when what it shows changes (the
// reading, the placeholder, the targets' state, the text filter or the width); the
// scroll position survives a rebuild. Sections are separated by 28 points above their
// rule, measure rows by 14, group rows by 12; a measure's assumption is its value's
// tooltip; a failure's label and reason are both in failing red.
#include <QPointF>
#include <QRectF>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "readings/DisplayText.hpp"
#include "readings/HoursView.hpp"
#include "readings/ReadingFades.hpp"
#include "readings/Typeset.hpp"
#include "records/TodayReading.hpp"
#include "startup/TodayTarget.hpp"

class QMenu;

namespace tarsel {

// What the "Show Evidence" item stands for.
struct TodayTargetBox {
    TodayTarget target;
};

class TodayView : public QWidget {
    Q_OBJECT
public:
    struct Clickable {
        QRectF rect;
        std::string id;
    };
    struct Target {
        QRectF rect;
        TodayTarget target;
    };

    explicit TodayView(QWidget *parent = nullptr);
    ~TodayView() override;

    // A failure's run id.
    std::function<void(const std::string &id)> onSelect;
    // A figure, or none for a click on empty space.
    std::function<void(std::optional<TodayTarget>)> onTarget;

    void setReading(const TodayReading &reading);
    // Shown only while no reading is held.
    void setPlaceholder(const QString &text);
    void setTargetsEnabled(bool enabled);
    void setSelectedTarget(std::optional<TodayTarget> target);
    void setDisplayText(DisplayText displayText);

    const std::optional<TodayReading> &reading() const { return reading_; }
    const std::optional<QString> &placeholder() const { return placeholder_; }
    bool targetsEnabled() const { return targetsEnabled_; }
    std::optional<TodayTarget> selectedTarget() const { return selectedTarget_; }

    // The built document, in its own coordinates.
    QScrollArea *scroll() const { return scroll_; }
    TypesetCanvas *document() const { return document_; }
    HoursView *hoursView() const { return hours_; }
    const std::vector<Clickable> &clickable() const { return clickable_; }
    const std::vector<Target> &targets() const { return targets_; }
    int laidOutWidth() const { return laidOutWidth_; }
    int buildCount() const { return builds_; }
    // The margin and column width the document was built with.
    double margin() const { return margin_; }
    double columnWidth() const { return column_; }

    // A primary click at a point of the document.
    void clicked(QPointF point);
    // The menu a secondary click at a point of the document opens; none outside targets.
    std::unique_ptr<QMenu> evidenceMenu(QPointF point);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class TodayDocument;
    void rebuild();
    void fitDocument();

    QScrollArea *scroll_;
    TypesetCanvas *document_;
    HoursView *hours_;
    ReadingFades *fades_;
    std::optional<TodayReading> reading_;
    std::optional<QString> placeholder_;
    bool targetsEnabled_ = false;
    std::optional<TodayTarget> selectedTarget_;
    DisplayText displayText_;
    std::vector<Clickable> clickable_;
    std::vector<Target> targets_;
    int laidOutWidth_ = -1;
    double contentHeight_ = 0;
    double margin_ = 0, column_ = 0;
    int builds_ = 0;
};

}  // namespace tarsel

Q_DECLARE_METATYPE(tarsel::TodayTargetBox)
