/*
 * Shows a ReadingContent as a fixed head, a scrolling body and a footer pinned to the bottom.
 * render rebuilds every child widget whenever the content, the display text or the size changes.
 * The head is laid out top-down and the footer from its own top, then moved into place. The
 * reading's parts go into the head when the view is tall and they fit, otherwise into the body.
 * Evidence rows that carry a focus leave hit rectangles. An event filter on the head, body and
 * viewport turns left clicks on them into onFocus calls and shows a pointing cursor over them;
 * chips call back through onCopy, onCompare, onSummaryOfA and the scope menu's onScope.
 */
#include "readings/ReadingView.hpp"

#include "readout/ReadoutColors.hpp"

#include <QAction>
#include <QMouseEvent>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

namespace tarsel {

// One block of a reading. The kind decides which fields drawPart reads: text for text, rows for
// reasons and observation, caption and evidence for evidence.
struct ReadingView::Part {
    enum class Kind { text, reasons, observation, evidence };
    Kind kind = Kind::text;
    StyledText text;
    std::vector<ActivityReading::Row> rows;
    std::optional<std::string> caption;
    std::vector<ActivityReading::Evidence> evidence;
};

namespace {

constexpr double splitHeight = 520;  // from here the head keeps the reading's parts
constexpr double clickSlop = 4;      // how far a press may move and still be a click
constexpr double minimumScroll = 60;  // what the head must leave the scrolling evidence

// Positional shorthand for TextStyle; lineHeight comes before weight here, unlike the struct's
// field order.
TextStyle textStyle(double size, double kern, std::optional<double> lineHeight = std::nullopt,
                Mono::Weight weight = Mono::Weight::regular, Qt::Alignment alignment = Qt::AlignLeft) {
    return TextStyle{size, kern, weight, lineHeight, alignment};
}

}  // namespace

ReadingView::ReadingView(QWidget *parent)
    : QWidget(parent), head_(new FlippedView(this)), scroll_(new QScrollArea(this)), body_(new FlippedView),
      footer_(new FlippedView(this)) {
    setAutoFillBackground(false);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Not resizable, because render sets the body's size itself.
    scroll_->setWidgetResizable(false);
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setWidget(body_);
    body_->setAutoFillBackground(false);
    // A thin scroller that draws nothing behind itself, over the dark inspector.
    scroll_->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(230, 227, 219, 60); border-radius: 3px; min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    // Scrolling moves targets under a still pointer, so the cursor is recomputed from its global
    // position.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        if (underMouse()) updateCursor(mapFromGlobal(QCursor::pos()));
    });

    // Clicks and hovering over the head and the scrolled body come here; chips keep theirs.
    for (QWidget *watched : {static_cast<QWidget *>(head_), static_cast<QWidget *>(body_), scroll_->viewport()}) {
        // Mouse tracking makes move events arrive with no button held, so the cursor can follow
        // targets.
        watched->installEventFilter(this);
        watched->setMouseTracking(true);
    }
    setMouseTracking(true);
}

void ReadingView::setDisplayText(DisplayText displayText) {
    displayText_ = std::move(displayText);
    render();
}

void ReadingView::setContent(std::optional<ReadingContent> content) {
    // Equal content leaves the widgets as they are; a new display text always re-renders.
    if (content == content_) return;
    content_ = std::move(content);
    render();
}

std::vector<Chip *> ReadingView::chips() const {
    std::vector<Chip *> out;
    // Only footer chips are listed; the head and body hold none.
    for (QObject *kid : footer_->children())
        if (auto *chip = qobject_cast<Chip *>(kid)) out.push_back(chip);
    return out;
}

void ReadingView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // render records the size it drew for, so a resize to that same size does not rebuild.
    if (size() != renderedSize_) render();
}

// Labels ignore the mouse so their container, which is watched, receives the presses. Positions
// are rounded to whole pixels.
StyledLabel *ReadingView::label(FlippedView *into, const StyledText &text, double x, double y, double width) {
    auto *view = new StyledLabel(into);
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    view->setText(text, width);
    view->move(int(std::lround(x)), int(std::lround(y)));
    view->show();
    return view;
}

// Order is verdict, finding, reasons, observation, evidence, each present only when set or
// non-empty.
std::vector<ReadingView::Part> ReadingView::parts() const {
    std::vector<Part> out;
    if (!content_ || !content_->reading) return out;
    const ActivityReading &r = *content_->reading;
    if (r.verdict) {
        Part part;
        part.text = styledText(displayed(*r.verdict), textStyle(13, 2.6), ReadoutColors::ink(0.96));
        out.push_back(std::move(part));
    }
    if (r.finding) {
        Part part;
        part.text = styledText(displayed(*r.finding), textStyle(11, 0.11, 19), ReadoutColors::ink(0.9));
        out.push_back(std::move(part));
    }
    if (!r.reasons.empty()) {
        Part part;
        part.kind = Part::Kind::reasons;
        part.rows = r.reasons;
        out.push_back(std::move(part));
    }
    if (!r.observation.empty()) {
        Part part;
        part.kind = Part::Kind::observation;
        part.rows = r.observation;
        out.push_back(std::move(part));
    }
    if (!r.evidence.empty()) {
        Part part;
        part.kind = Part::Kind::evidence;
        part.caption = r.evidenceCaption;
        part.evidence = r.evidence;
        out.push_back(std::move(part));
    }
    return out;
}

void ReadingView::render() {
    ++renders_;
    renderedSize_ = size();
    // Everything is torn down first; chips only later, since render can run from inside a chip's
    // press.
    head_->clear();
    body_->clear();
    footer_->clear();
    hits_.clear();
    bodyRequests_.clear();
    // With no content all three areas collapse to zero height, the footer at the bottom edge.
    if (!content_) {
        head_->setGeometry(0, 0, width(), 0);
        scroll_->setGeometry(0, 0, width(), 0);
        footer_->setGeometry(0, height(), width(), 0);
        updateCursor(std::nullopt);
        return;
    }
    const ReadingContent &content = *content_;
    const ActivityReading *reading = content.reading ? &*content.reading : nullptr;
    const double W = width(), H = height();
    // Text width is the view less 22 on each side, at least 120: W 400 gives 356. Labels at x 20
    // with width U + 4 set text from 22, because of their 2-point insets.
    const double U = std::max(W - 44, 120.0);
    // Tall from 520 points up. Tall adds the TERMINAL caption, non-compact chips and a chance of
    // parts in the head.
    const bool tall = H >= splitHeight;

    // Head.
    const StyledLabel *line = label(head_, styledText(displayed(content.head), textStyle(8.5, 2.21), ReadoutColors::ink(0.6)), 20, 52, U + 4);
    // geometry().bottom() + 1 is the label's exclusive bottom, so each label starts 5 below the
    // previous one.
    const StyledLabel *title = label(head_, styledText(displayed(content.title), textStyle(13, 2.6), ReadoutColors::ink(0.92)), 20,
                                     line->geometry().bottom() + 1 + 5, U + 4);
    // The resolution comes from the reading when there is one, else from the request.
    const std::string resolution = reading ? reading->resolution : content.request.resolution();
    const StyledLabel *resolved = label(head_, styledText(displayed(resolution), textStyle(9, 1.8, 14), ReadoutColors::ink(0.8)), 20,
                                        title->geometry().bottom() + 1 + 5, U + 4);
    double V = resolved->geometry().bottom() + 1;
    if (reading) {
        if (reading->window) {
            V += 5;
            V = label(head_, styledText(displayed(*reading->window), textStyle(10, 0.4), ReadoutColors::ink(0.7)), 20, V, U + 4)
                    ->geometry().bottom() + 1;
        }
        if (reading->periods && !reading->periods->empty()) {
            V += 7;
            bool first = true;
            for (const ActivityReading::Period &period : *reading->periods) {
                if (!first) V += 4;
                first = false;
                // Key column at x 20, 20 wide. The value at 42, U − 18 wide, sets text from 44 to
                // 22 + U, the same right edge as the full-width labels.
                const StyledLabel *key = label(
                    head_, styledText(displayed(period.k), textStyle(10, 0.4, 16, Mono::Weight::medium), ReadoutColors::ink(0.94)), 20, V, 20);
                StyledText text = styledText(displayed(period.w), textStyle(10, 0.4, 16), ReadoutColors::ink(0.7));
                text += styledText(displayed(period.s), textStyle(10, 0.4, 16), ReadoutColors::ink(0.9));
                const StyledLabel *value = label(head_, text, 42, V, U - 18);
                V = std::max(key->geometry().bottom(), value->geometry().bottom()) + 1;
            }
        }
        if (reading->qualification) {
            V += 5;
            V = label(head_, styledText(displayed(*reading->qualification), textStyle(10, 0.4), ReadoutColors::ink(0.9)), 20, V, U + 4)
                    ->geometry().bottom() + 1;
        }
        // Dashed when the reading is partial. Drawn 14 below the head text, and V moves past it by
        // 15.
        auto *rule = new RuleView(reading->partial, head_);
        rule->setGeometry(22, int(std::lround(V + 14)), int(U), 1);
        rule->show();
        V += 15;
    }

    // Footer, laid out from its own top and moved into place once its height is known.
    auto *footerRule = new RuleView(false, footer_);
    footerRule->setGeometry(22, 0, int(U), 1);
    footerRule->show();
    double T = 13;
    if (reading) {
        double commandTop = 13;
        // The TERMINAL caption is shown only when tall, and the command goes 4 below it.
        if (tall)
            commandTop = label(footer_, styledText(QStringLiteral("TERMINAL"), textStyle(8, 1.92), ReadoutColors::ink(0.6)), 20, 13, U + 4)
                             ->geometry().bottom() + 1 + 4;
        const StyledLabel *command =
            label(footer_, styledText(displayed(reading->command), textStyle(9.5, 0.095, 14), ReadoutColors::ink(0.7)), 20, commandTop, U + 4);
        T = command->geometry().bottom() + 1 + (tall ? 10 : 6);
    }

    // Chips.
    const bool compact = !tall;
    struct Wanted {
        QString title;
        std::function<void(Chip &)> press;
        bool enabled = true;
    };
    std::vector<Wanted> wanted;
    auto copy = [this](Chip &) { if (onCopy) onCopy(); };
    // Compare readings get two chips, others three; Copy as Text is disabled without a reading.
    if (content.request.query == ReadingRequest::Query::compare) {
        wanted.push_back({QStringLiteral("Copy as Text"), copy, reading != nullptr});
        wanted.push_back({QStringLiteral("Summary of A"), [this](Chip &) { if (onSummaryOfA) onSummaryOfA(); }});
    } else {
        const QString scope = content.request.scope == ReadingRequest::Scope::today ? QStringLiteral("Today \u2304")
                                                                                    : QStringLiteral("Last 7 Days \u2304");
        wanted.push_back({scope, [this](Chip &chip) { openScopeMenu(chip); }});
        wanted.push_back({QStringLiteral("Against Previous"), [this](Chip &) { if (onCompare) onCompare(); }});
        wanted.push_back({QStringLiteral("Copy as Text"), copy, reading != nullptr});
    }
    const double gap = compact ? 6 : 8;
    double x = 22, lineTop = T, lineHeight = 0;
    bool firstOnLine = true;
    for (const Wanted &w : wanted) {
        auto *chip = new Chip(w.title, compact, w.press, footer_);
        chip->setEnabled(w.enabled);
        const QSize size = chip->size();
        // A chip that would pass W − 22 starts a new line unless it is first on its line, so a
        // chip wider than the room still gets placed.
        if (!firstOnLine && x + size.width() > W - 22) {
            lineTop += lineHeight + gap;
            x = 22;
            lineHeight = 0;
        }
        chip->move(int(std::lround(x)), int(std::lround(lineTop)));
        chip->show();
        x += size.width() + gap;
        lineHeight = std::max(lineHeight, double(size.height()));
        firstOnLine = false;
    }
    const double B = lineTop + lineHeight;
    // The footer ends 18 below the last chip row and sits flush with the view's bottom, so its top
    // can be negative on a short view.
    const double footerHeight = B + 18;
    const double footerTop = H - footerHeight;
    footer_->setGeometry(0, int(std::lround(footerTop)), int(W), int(std::lround(footerHeight)));

    // Parts: in the head only when there is room for the evidence to scroll beneath.
    const std::vector<Part> all = parts();
    bool inHead = tall;
    if (inHead) {
        const double top = V;
        // Counted so a fallback deletes only the widgets the parts added, keeping the head's own
        // labels.
        const qsizetype before = head_->children().size();
        for (const Part &part : all)
            if (part.kind != Part::Kind::evidence) V = drawPart(part, head_, V + 14, U, hits_);
        // Parts stay in the head only if at least 14 + 60 points remain above the footer. With
        // footerTop 600, V must end at 526 or less.
        if (V > footerTop - 14 - minimumScroll) {
            // The head would run under the footer: the parts scroll after all.
            const QObjectList kids = head_->children();
            // Immediate deletion is possible here because parts create only labels and rules,
            // never chips.
            for (qsizetype i = before; i < kids.size(); ++i) delete kids[i];
            hits_.clear();
            V = top;
            inHead = false;
        }
    }
    std::vector<Area> bodyAreas;
    double bodyBottom = -1;
    double bodyY = 14;
    for (const Part &part : all) {
        // Evidence always scrolls; the other parts go to the body only when they are not in the
        // head.
        if (inHead && part.kind != Part::Kind::evidence) continue;
        // bodyBottom stays −1 when the body gets nothing.
        bodyBottom = drawPart(part, body_, bodyY, U, bodyAreas);
        bodyY = bodyBottom + 14;
    }

    // The scroll area fills from the head's bottom to 14 above the footer, never negative.
    const double scrollHeight = std::max(0.0, footerTop - 14 - V);
    // A head taller than the room above the footer is cut there rather than drawn under it.
    head_->setGeometry(0, 0, int(W), int(std::ceil(std::clamp(V, 0.0, std::max(footerTop, 0.0)))));
    scroll_->setGeometry(0, int(std::ceil(V)), int(W), int(std::floor(scrollHeight)));
    // Body height is the content's bottom plus 4, never less than the visible scroll height.
    const double M = bodyBottom >= 0 ? bodyBottom + 4 : 4;
    body_->resize(int(W), int(std::ceil(std::max(M, std::floor(scrollHeight)))));
    bodyRequests_ = std::move(bodyAreas);
    // Hit areas have just changed, so the cursor is re-evaluated for the current pointer.
    updateCursor(underMouse() ? std::optional<QPointF>(mapFromGlobal(QCursor::pos())) : std::nullopt);
}

// Draws one part into `into` from y at text width U and returns its bottom. Hit rectangles for
// evidence are appended to areas in `into`'s coordinates.
double ReadingView::drawPart(const Part &part, FlippedView *into, double y, double U, std::vector<Area> &areas) {
    const double x = 22;
    auto bottomOf = [](const QWidget *w) { return double(w->geometry().bottom() + 1); };
    // A full-width rule at y with the small capitals word 13 below it.
    auto sectionWord = [&](const QString &word) {
        auto *rule = new RuleView(false, into);
        rule->setGeometry(int(x), int(std::lround(y)), int(U), 1);
        rule->show();
        return label(into, styledText(word, textStyle(8, 1.92), ReadoutColors::ink(0.6)), x - 2, y + 13, U + 4);
    };
    // Rows of a key and its value side by side from Y, 7 points apart; the bottom of the last.
    struct Column {
        TextStyle style;
        double alpha, x, width;
    };
    auto keyedRows = [&](const std::vector<ActivityReading::Row> &rows, const Column &key, const Column &value,
                         double Y) {
        double bottom = Y;
        for (const ActivityReading::Row &row : rows) {
            const StyledLabel *k = label(into, styledText(displayed(row.k), key.style, ReadoutColors::ink(key.alpha)),
                                         key.x, Y, key.width);
            const StyledLabel *v = label(into, styledText(displayed(row.v), value.style, ReadoutColors::ink(value.alpha)),
                                         value.x, Y, value.width);
            // Each row ends at its taller label. Two rows of 17 and 34 points from Y 0 end at 58,
            // since the second starts at 24.
            bottom = std::max(bottomOf(k), bottomOf(v));
            Y = bottom + 7;
        }
        return bottom;
    };
    switch (part.kind) {
    case Part::Kind::text:
        return bottomOf(label(into, part.text, x - 2, y, U + 4));
    case Part::Kind::reasons:
        // Reasons use a 20-point key column with values from x + 20, matching the head's period
        // rows.
        return keyedRows(part.rows, {textStyle(10.5, 0.105, 17), 0.7, x - 2, 20},
                         {textStyle(10.5, 0.105, 17), 0.86, x + 20, U - 18}, y);
    case Part::Kind::observation: {
        const StyledLabel *word = sectionWord(QStringLiteral("OBSERVATION"));
        return keyedRows(part.rows, {textStyle(10, 1.2, 16), 0.7, x - 2, 82}, {textStyle(10, 0.3, 16), 0.86, x + 86, U - 84},
                         bottomOf(word) + 9);
    }
    case Part::Kind::evidence: {
        const StyledLabel *word = sectionWord(QStringLiteral("EVIDENCE"));
        if (part.caption) {
            const StyledText caption =
                styledText(displayed(*part.caption), textStyle(8, 1.92, std::nullopt, Mono::Weight::regular, Qt::AlignRight),
                           ReadoutColors::ink(0.6));
            StyledLabel *c = label(into, caption, x - 2, y + 13, U + 4);
            // The right-aligned caption shares the section word's line.
            c->resize(c->width(), c->height() + 2);
        }
        double Y = bottomOf(word) + 9, bottom = Y;
        for (const ActivityReading::Evidence &evidence : part.evidence) {
            const double rowBottom = drawEvidenceRow(evidence, into, x, Y, U);
            // Only evidence with a focus becomes clickable. Its rectangle is padded 4 points on
            // each side and 3 above and below.
            if (evidence.focus) areas.push_back({QRectF(x - 4, Y - 3, U + 8, rowBottom - Y + 6), *evidence.focus});
            bottom = rowBottom;
            Y = rowBottom + 6;
        }
        return bottom;
    }
    }
    return y;
}

// Three columns from x: the main text, an optional right-aligned value ending 10 before x + C, and
// the code from x + C to x + U. With U 356, C is 276; a value measuring 49 gives f 50 and a main
// width of 206.
double ReadingView::drawEvidenceRow(const ActivityReading::Evidence &evidence, FlippedView *into, double x, double Y,
                                    double U) {
    const double C = U - 80;
    const QString value = displayed(evidence.v);
    const bool valueShown = !value.isEmpty();
    const TextStyle valueStyle = textStyle(10, 0, 15, Mono::Weight::medium, Qt::AlignRight);
    double f = 0;
    if (valueShown) {
        f = Mono::measure({cleanText(value), valueStyle.font(), QColor()}).width() + 1;
        // Capping f at C − 60 keeps the main column at C − 10 − (f + 10) ≥ 40.
        f = std::min(f, std::max(1.0, C - 60));  // the main text keeps its 40 points
    }
    StyledText main = styledText(displayed(evidence.k), textStyle(10, 0.2, 15), ReadoutColors::ink(0.8));
    if (evidence.t) main += styledText(displayed(*evidence.t), textStyle(9.5, 0.19, 14), ReadoutColors::ink(0.7));
    double bottom = Y;
    auto keep = [&](const QWidget *w) { bottom = std::max(bottom, double(w->geometry().bottom() + 1)); };
    keep(label(into, main, x - 2, Y, std::max(C - 10 - (valueShown ? f + 10 : 0), 40.0) + 4));
    if (valueShown) keep(label(into, styledText(value, valueStyle, ReadoutColors::ink(0.95)), x + C - 12 - f, Y, f + 4));
    const QString code = displayed(evidence.e);
    if (!code.isEmpty())
        keep(label(into, styledText(code, textStyle(10, 0.2, 15), ReadoutColors::ink(evidence.e == "observed" ? 0.6 : 0.92)),
                   x + C - 2, Y, 84));
    return bottom;
}

void ReadingView::openScopeMenu(Chip &chip) {
    // Any previous menu is closed first; WA_DeleteOnClose frees each menu once closed.
    if (scopeMenu_) scopeMenu_->close();
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const ReadingRequest::Scope current = content_ ? content_->request.scope : ReadingRequest::Scope::today;
    const std::pair<QString, ReadingRequest::Scope> items[] = {{QStringLiteral("Today"), ReadingRequest::Scope::today},
                                                              {QStringLiteral("Last 7 Days"), ReadingRequest::Scope::last7d}};
    for (const auto &[title, scope] : items) {
        QAction *action = menu->addAction(title);
        action->setCheckable(true);
        action->setChecked(scope == current);
        // Each action carries its scope's word, which scopeNamed turns back into a scope when the
        // action is triggered.
        action->setData(QString::fromUtf8(ReadingRequest::word(scope)));
        connect(action, &QAction::triggered, this, [this, action] { scopeChosen(action->data().toString()); });
    }
    scopeMenu_ = menu;
    // Opens 4 points below the chip's bottom-left corner.
    menu->popup(chip.mapToGlobal(QPoint(0, chip.height() + 4)));
}

void ReadingView::scopeChosen(const QString &value) {
    const std::optional<ReadingRequest::Scope> scope = ReadingRequest::scopeNamed(value.toStdString());
    // A name scopeNamed does not know, or a missing callback, does nothing.
    if (scope && onScope) onScope(*scope);
}

// Head areas are tested first, in head coordinates. Body areas come second, in body coordinates,
// through the scroll area and viewport, where body_->pos() turns negative as it scrolls.
std::optional<ReadingRequest> ReadingView::requestAt(QPointF point) const {
    const QPointF inHead = point - head_->pos();
    for (const Area &area : hits_)
        if (area.rect.contains(inHead)) return area.request;
    if (!scroll_->geometry().contains(point.toPoint())) return std::nullopt;
    // The scroller's own strip is not part of the body.
    const QPointF inViewport = point - scroll_->pos() - scroll_->viewport()->pos();
    // Points on the scroll bar strip lie outside the viewport and never hit the body.
    if (!QRectF(scroll_->viewport()->rect()).contains(inViewport)) return std::nullopt;
    const QPointF inBody = inViewport - body_->pos();
    for (const Area &area : bodyRequests_)
        if (area.rect.contains(inBody)) return area.request;
    return std::nullopt;
}

void ReadingView::clicked(QPointF point) {
    if (const std::optional<ReadingRequest> request = requestAt(point); request && onFocus) onFocus(*request);
}

void ReadingView::press(QPointF point) { pressedAt_ = point; }

void ReadingView::release(QPointF point) {
    // Taking the stored press clears it, so each press counts for at most one release.
    const std::optional<QPointF> pressed = std::exchange(pressedAt_, std::nullopt);
    // Movement is measured as Manhattan length: a drift of 3 by 2 is 5, over 4, and so not a
    // click.
    if (!pressed || (point - *pressed).manhattanLength() > clickSlop) return;
    clicked(point);
}

void ReadingView::updateCursor(std::optional<QPointF> point) {
    if (point && requestAt(*point)) setCursor(Qt::PointingHandCursor);
    else unsetCursor();
}

bool ReadingView::eventFilter(QObject *watched, QEvent *event) {
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // mapTo takes an integer point, so the fractional part of the position is added back.
        const QPointF point = widget->mapTo(this, mouse->position().toPoint()) +
                              (mouse->position() - mouse->position().toPoint());
        if (event->type() == QEvent::MouseMove) {
            updateCursor(point);
            // Moves are never consumed, so watched widgets still see them.
            return false;
        }
        if (mouse->button() != Qt::LeftButton) return false;
        if (event->type() == QEvent::MouseButtonPress) press(point);
        else release(point);
        // Left presses and releases on watched widgets are consumed here.
        return true;
    }
    default:
        return false;
    }
}

void ReadingView::mousePressEvent(QMouseEvent *event) {
    // Presses on the view itself, outside the watched widgets, go through the same click path.
    if (event->button() == Qt::LeftButton) press(event->position());
}

void ReadingView::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) release(event->position());
}

void ReadingView::mouseMoveEvent(QMouseEvent *event) { updateCursor(event->position()); }

void ReadingView::leaveEvent(QEvent *) { updateCursor(std::nullopt); }

}  // namespace tarsel
