#pragma once
// One activity reading, inside the inspector: a head with the reading's context,
// title, resolution, window, periods and qualification; the reading's parts (verdict,
// finding, reasons, observation, evidence); a footer with the terminal command and the
// chips that ask for related readings or copy the reading.
//
// From 520 points of height the verdict, finding, reasons and observation stay in the
// head and only the evidence scrolls; below it everything scrolls, the footer drops
// the word "TERMINAL" and the chips turn compact. A head that would leave the evidence
// less than 60 points (or run under the footer) scrolls its parts too, whatever the
// height, so text never collides with the footer. Every render rebuilds all subviews
// from the content and the size.
//
// The view never asks the Core: clicks on evidence rows that carry a focus, the scope
// menu and the chips go out through the callbacks, and the controller sets the new
// content. Every text from the Core passes through `displayText`.
//
// An evidence value wider than its row leaves the main text at least 40 points and
// wraps instead of running off the left edge.
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "readings/ReadingControls.hpp"
#include "records/ActivityReading.hpp"
#include "records/ReadingRequest.hpp"

namespace tarsel {

struct ReadingContent {
    std::string head;   // context line above the title
    std::string title;
    ReadingRequest request;  // the request shown
    std::optional<ActivityReading> reading;  // absent while it is fetched

    bool operator==(const ReadingContent &) const = default;
};

class ReadingView : public QWidget {
    Q_OBJECT
public:
    // A click area and the request it asks for.
    struct Area {
        QRectF rect;
        ReadingRequest request;
    };

    explicit ReadingView(QWidget *parent = nullptr);

    std::function<void(const ReadingRequest &)> onFocus;
    std::function<void(ReadingRequest::Scope)> onScope;
    std::function<void()> onCompare;
    std::function<void()> onSummaryOfA;
    std::function<void()> onCopy;

    // Renders again with the new filter.
    void setDisplayText(DisplayText displayText);
    const DisplayText &displayText() const { return displayText_; }

    // Renders only when the content differs from the one shown.
    void setContent(std::optional<ReadingContent> content);
    const std::optional<ReadingContent> &content() const { return content_; }

    FlippedView *head() const { return head_; }
    QScrollArea *scroll() const { return scroll_; }
    FlippedView *body() const { return body_; }
    FlippedView *footer() const { return footer_; }
    // Click areas in `head` and in `body` coordinates.
    const std::vector<Area> &hits() const { return hits_; }
    const std::vector<Area> &bodyRequests() const { return bodyRequests_; }
    // The chips of the footer, in their order.
    std::vector<Chip *> chips() const;

    // What a click at `point` (view coordinates) asks for: a head area, else a body
    // area seen through the scroll view; none elsewhere.
    std::optional<ReadingRequest> requestAt(QPointF point) const;
    // The click recogniser's action: the request at `point` goes to `onFocus`.
    void clicked(QPointF point);
    // The scope menu's action: "today" or "last-7d" goes to `onScope`, anything else is ignored.
    void scopeChosen(const QString &value);
    // The scope menu while it is open.
    QMenu *scopeMenu() const { return scopeMenu_; }
    // How many times the subviews were rebuilt.
    int renderCount() const { return renders_; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    struct Part;
    void render();
    std::vector<Part> parts() const;
    double drawPart(const Part &part, FlippedView *into, double y, double U, std::vector<Area> &areas);
    double drawEvidenceRow(const ActivityReading::Evidence &evidence, FlippedView *into, double x, double y, double U);
    StyledLabel *label(FlippedView *into, const StyledText &text, double x, double y, double width);
    void openScopeMenu(Chip &chip);
    void press(QPointF point);
    void release(QPointF point);
    void updateCursor(std::optional<QPointF> point);
    QString displayed(const std::string &text) const { return shown(displayText_, text); }

    FlippedView *head_;
    QScrollArea *scroll_;
    FlippedView *body_;
    FlippedView *footer_;
    std::vector<Area> hits_;
    std::vector<Area> bodyRequests_;
    std::optional<ReadingContent> content_;
    DisplayText displayText_;
    QPointer<QMenu> scopeMenu_;
    std::optional<QPointF> pressedAt_;
    QSize renderedSize_;
    int renders_ = 0;
};

}  // namespace tarsel
