/*
 * Lays out today's reading as a typeset document inside a scroll area, and turns clicks on it into
 * selections. Each setter that changes something calls `rebuild`, which clears the document and
 * runs one `Build` pass: header, hour strip, measures, groups, token composition, failures and
 * gaps are stacked top to bottom, each section starting below the bottom the previous one
 * returned. While drawing, the pass fills two lists the view keeps: failure rows with their ids,
 * and target rects, which are recorded only while targets are enabled. `TodayDocument` sends
 * presses, hover and context menus back to the view, which answers them by searching those two
 * lists.
 */
#include "readings/TodayView.hpp"

#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "readings/StatusColor.hpp"
#include "readout/ReadoutColors.hpp"

namespace tarsel {

using ReadoutColors::ink;

// The document: it paints the pieces and hands clicks back to the view.
class TodayDocument : public TypesetCanvas {
public:
    // The document keeps a pointer back to its view; mouse tracking is on so hover moves arrive
    // with no button held and the cursor can change.
    TodayDocument(TodayView *view, QWidget *parent) : TypesetCanvas(parent), view_(view) { setMouseTracking(true); }

protected:
    // Only a left press is remembered; `mouseReleaseEvent` uses it to tell a click from a drag.
    void mousePressEvent(QMouseEvent *event) override {
        if (event->button() == Qt::LeftButton) pressed_ = event->position();
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent *event) override {
        // A click, not the end of a drag.
        if (event->button() == Qt::LeftButton && pressed_ &&
            (event->position() - *pressed_).manhattanLength() <= 4)
            view_->clicked(event->position());
        // Cleared on every release, so a later release without a new press is never taken as a
        // click.
        pressed_.reset();
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent *event) override {
        // The pointing hand shows over any failure row or any target rect, whichever list it is
        // in.
        const QPointF p = event->position();
        bool live = false;
        for (const auto &c : view_->clickable()) live = live || c.rect.contains(p);
        for (const auto &t : view_->targets()) live = live || t.rect.contains(p);
        if (live) setCursor(Qt::PointingHandCursor);
        else unsetCursor();
    }
    void contextMenuEvent(QContextMenuEvent *event) override {
        // `evidenceMenu` gives null away from targets, so no menu opens there; the returned menu
        // is destroyed when this statement ends, after `exec` returns.
        if (auto menu = view_->evidenceMenu(event->pos())) menu->exec(event->globalPos());
        event->accept();
    }

private:
    TodayView *view_;
    std::optional<QPointF> pressed_;
};

namespace {

constexpr double kSectionGap = 28;
constexpr double kBottomPad = 60;

QString qs(const std::string &text) { return QString::fromStdString(text); }

// Maps a measure key to the target whose word matches it exactly; any other key gives none, and
// that measure is never clickable.
std::optional<TodayTarget> measureTarget(const std::string &key) {
    for (TodayTarget target : {TodayTarget::runs, TodayTarget::runTime, TodayTarget::tokens, TodayTarget::toolCalls,
                               TodayTarget::waiting})
        if (word(target).toStdString() == key) return target;
    return std::nullopt;
}

// One pass of the document build.
class Build {
public:
    // The pass writes straight into the view's own vectors through references, so it must not
    // outlive `rebuild`; `h` is the left margin and `L` the column width.
    Build(TypesetCanvas &doc, std::vector<TodayView::Clickable> &clickable,
          std::vector<TodayView::Target> &targets, const DisplayText &displayText, bool targetsEnabled,
          std::optional<TodayTarget> selected, double h, double L)
        : doc_(doc), clickable_(clickable), targets_(targets), displayText_(displayText),
          enabled_(targetsEnabled), selected_(selected), h_(h), L_(L) {}

    QString shownText(const std::string &text) const { return shown(displayText_, qs(text)); }
    // With targets disabled nothing counts as selected, even when a selection is stored.
    bool isSelected(TodayTarget target) const { return enabled_ && selected_ == target; }

    // With targets disabled this records nothing and draws no marker. A selected target gets a
    // 1-point bar 8 points left of its rect, inset 4 at top and bottom, and at least 1 point tall.
    void target(const QRectF &rect, TodayTarget target) {
        if (!enabled_) return;
        targets_.push_back({rect, target});
        if (selected_ == target)
            doc_.addFill(QRectF(rect.left() - 8, rect.top() + 4, 1, std::max(rect.height() - 8, 1.0)), ink(0.45));
    }

    // A rule, its title, and where the content starts.
    double section(double y, const QString &title, double alpha = 0.6) {
        doc_.addFill(QRectF(h_, y, L_, 1), ink(0.1));
        // The title sits 14 below the rule, and content starts 10 below the title.
        const QRectF t = doc_.addBlock({h_ - 2, y + 14}, L_ + 4, title, monoFont(8, 1.92), ink(alpha));
        return t.bottom() + 10;
    }

    void bar(double x, double y, double width, double fraction) {
        // A NaN or infinite fraction draws as 0; the fill is at least 1 point wide, so an empty
        // bar still shows a stub. For example, 0.25 of 400 fills 100.
        const double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
        doc_.addFill(QRectF(x, y, width, 1), ink(0.08));
        doc_.addFill(QRectF(x, y, std::max(f * width, 1.0), 1), ink(0.45));
    }

    // Key left (cut in the middle), value right; baselines shared. Returns the line's bottom.
    double keyValue(double x, double y, double width, const QList<TextRun> &key, const QList<TextRun> &value) {
        // The value gets its natural width plus 6, capped at 60% of the line. With width 500 and a
        // 350-point value it gets 300, and the key keeps 500 − 300 − 12 = 188.
        const double valueWidth = std::min(TypesetCanvas::advance(value) + 6, 0.6 * width);
        const double keyAscent = ascent(key), valueAscent = ascent(value);
        // Both parts are shifted down to share the larger ascent, so mixed font sizes sit on one
        // baseline.
        const double baseline = std::max(keyAscent, valueAscent);
        // The uncut key text goes along with the middle-elided line.
        QString full;
        for (const TextRun &run : key) full += run.text;
        const QRectF k = doc_.addLine({x, y + baseline - keyAscent}, std::max(width - valueWidth - 12, 0.0), key,
                                      Qt::AlignLeft, Qt::ElideMiddle, full);
        const QRectF v = doc_.addLine({x + width - valueWidth, y + baseline - valueAscent}, valueWidth, value,
                                      Qt::AlignRight, Qt::ElideRight);
        return std::max(k.bottom(), v.bottom());
    }

    static double ascent(const QList<TextRun> &runs) {
        double a = 0;
        // An empty run list has ascent 0.
        for (const TextRun &run : runs) a = std::max(a, QFontMetricsF(run.font).ascent());
        return a;
    }

    // With no clauses the header ends at the headline. The whole block, padded by 4, becomes the
    // work-shape target, and its eyebrow brightens when that target is selected.
    double header(const TodayReading &r, double y) {
        const double top = y;
        const QRectF eyebrow = doc_.addBlock({h_ - 2, y}, L_ + 4, shownText(r.window) + QStringLiteral(" · WORK SHAPE"),
                                             monoFont(8.5, 2.21), ink(isSelected(TodayTarget::workShape) ? 0.96 : 0.6));
        const QRectF headline = doc_.addBlock({h_ - 2, eyebrow.bottom() + 8}, L_ + 4, shownText(r.headline).toUpper(),
                                              monoFont(13, 2.6), ink(0.92));
        double bottom = headline.bottom();
        double next = headline.bottom() + 12;
        for (const std::string &clause : r.clauses) {
            const QRectF c = doc_.addBlock({h_ - 2, next}, L_ + 4, shownText(clause), monoFont(10.5, 0.42), ink(0.86));
            bottom = c.bottom();
            next = c.bottom() + 5;
        }
        target(QRectF(h_ - 4, top - 4, L_ + 8, bottom + 4 - (top - 4)), TodayTarget::workShape);
        return bottom;
    }

    double hours(const TodayReading &r, double y, HoursView &strip) {
        y = section(y + kSectionGap, QStringLiteral("HOUR BY HOUR"));
        // The hour strip is a child widget of the document, so it scrolls with the text. It is 94
        // tall, and the caption starts 96 below the section start.
        strip.setHours(r.hours);
        strip.setGeometry(int(h_), int(y), int(L_), 94);
        strip.show();
        QString caption = QStringLiteral("brighter columns had more than one run in flight at once");
        // When the reading names a busiest hour, the caption starts with it.
        if (r.busiest) caption = shownText(*r.busiest) + QStringLiteral(" · ") + caption;
        const QRectF c = doc_.addBlock({h_ - 2, y + 96}, L_ + 4, caption, monoFont(8.5, 0.68), ink(0.6));
        return y + 102 + c.height();
    }

    double measures(const TodayReading &r, double y) {
        y = section(y + kSectionGap, QStringLiteral("MEASURES"));
        // Two columns need a column of at least 620, with a 40-point gap between them. L = 700
        // gives columns of 330 and keys min(171.6, 190) = 171.6 wide.
        const int columns = L_ >= 620 ? 2 : 1;
        const double columnWidth = columns == 2 ? (L_ - 40) / 2 : L_;
        const double keyWidth = std::min(0.52 * columnWidth, 190.0);
        double rowTop = y, rowBottom = y;
        for (std::size_t i = 0; i < r.measures.size(); ++i) {
            const TodayReading::Measure &m = r.measures[i];
            const int column = int(i % std::size_t(columns));
            // A new row starts 14 below the tallest item of the previous row, so a note in one
            // column pushes both columns down.
            if (column == 0 && i > 0) rowTop = rowBottom + 14;
            const double x = h_ + column * (columnWidth + 40);
            const std::optional<TodayTarget> t = measureTarget(m.key);
            const bool chosen = t && isSelected(*t);

            const QList<TextRun> key{{shownText(m.key), monoFont(9, 1.44), ink(chosen ? 0.96 : 0.6)}};
            QList<TextRun> value{{shownText(m.value), monoFont(11, 0.66), m.tone ? statusColor(*m.tone) : ink(0.82)}};
            if (m.inferred) value.append({QStringLiteral("  inferred"), monoFont(8.5, 0.68), ink(0.6)});
            const double baseline = std::max(ascent(key), ascent(value));
            const QRectF k = doc_.addBlock({x, rowTop + baseline - ascent(key)}, std::max(keyWidth - 10, 1.0),
                                           key.first().text, key.first().font, key.first().color);
            const double valueWidth = columnWidth - keyWidth;
            QString tip;
            // An assumption is always the tooltip. Otherwise the first run's text becomes the
            // tooltip only when the whole value is wider than its space.
            if (m.assumption) tip = shownText(*m.assumption);
            else if (TypesetCanvas::advance(value) > valueWidth) tip = value.first().text;
            const QRectF v = doc_.addLine({x + keyWidth, rowTop + baseline - ascent(value)}, valueWidth, value,
                                          Qt::AlignLeft, Qt::ElideRight, tip);
            double bottom = std::max(k.bottom(), v.bottom());
            if (m.note) {
                const QRectF n = doc_.addBlock({x + keyWidth, v.bottom() + 3}, valueWidth, shownText(*m.note),
                                               monoFont(9, 0.36), ink(0.7));
                bottom = std::max(bottom, n.bottom());
            }
            // The target covers key and value padded by 4, not the note below them.
            if (t) target(k.united(v).adjusted(-4, -4, 4, 4), *t);
            rowBottom = std::max(rowBottom, bottom);
        }
        return rowBottom;
    }

    double group(const TodayReading::Group &g, double y) {
        const double top = y + kSectionGap;
        // Only a group titled exactly "BY MODEL" can act as a target.
        const bool byModel = g.title == "BY MODEL";
        y = section(top, shownText(g.title), byModel && isSelected(TodayTarget::byModel) ? 0.96 : 0.6);
        double bottom = y;
        for (const TodayReading::GroupRow &row : g.rows) {
            const QFont font = monoFont(9.5, 0.57);
            QList<TextRun> right{{shownText(row.detail), font, ink(0.7)}};
            if (row.failed > 0)
                right.append({QStringLiteral("  %1 failed").arg(row.failed), font, ReadoutColors::failingRed()});
            // Each row has the label on the left, and the detail plus a red failed count on the
            // right. The bar sits 5 below, an optional median line follows, and the next row
            // starts 12 below.
            const double line = keyValue(h_, y, L_, {{shownText(row.label), font, ink(0.86)}}, right);
            bar(h_, line + 5, L_, row.fraction);
            bottom = line + 6;
            if (row.median) {
                const QFont small = monoFont(9, 0.54);
                const QRectF m = doc_.addLine({h_, bottom + 5}, L_,
                                              {{shownText(row.median->title) + QStringLiteral("  "), small, ink(0.6)},
                                               {shownText(row.median->text), small, ink(0.82)}});
                bottom = m.bottom();
            }
            y = bottom + 12;
        }
        // The target spans from the section's top to the last row's bottom; with no rows it stops
        // where content would start.
        if (byModel) target(QRectF(h_ - 4, top - 4, L_ + 8, bottom + 4 - (top - 4)), TodayTarget::byModel);
        return bottom;
    }

    double tokens(const TodayReading &r, double y) {
        y = section(y + kSectionGap, QStringLiteral("TOKEN COMPOSITION"));
        double bottom = y;
        for (const TodayReading::Share &share : r.tokens) {
            const double line = keyValue(h_, y, L_, {{shownText(share.key), monoFont(10, 1.2), ink(0.6)}},
                                         {{shownText(share.value), monoFont(9.5, 0.57), ink(0.86)}});
            bar(h_, line + 4, L_, share.fraction);
            bottom = line + 5;
            // The next share starts below the bar: 4 to the bar, 1 for its height, then a 13 gap.
            y = line + 4 + 1 + 13;
        }
        if (!r.tokensNote.empty()) {
            const QRectF note = doc_.addBlock({h_, y}, L_, shownText(r.tokensNote), monoFont(9.5, 0.38), ink(0.7));
            bottom = note.bottom();
        }
        return bottom;
    }

    double failures(const TodayReading &r, double y) {
        y = section(y + kSectionGap, QStringLiteral("FAILURES"));
        double bottom = y;
        const QColor red = ReadoutColors::failingRed();
        for (const TodayReading::Failure &f : r.failures) {
            // The time takes a fixed 58-point column, and label and reason wrap in the rest.
            const QRectF at = doc_.addLine({h_, y}, 58, {{shownText(f.at), monoFont(10, 0.6), ink(0.6)}});
            const QRectF label = doc_.addBlock({h_ + 58, y}, std::max(L_ - 58, 1.0), shownText(f.label),
                                               monoFont(10, 0.6), red);
            const QRectF reason = doc_.addBlock({h_ + 58, label.bottom() + 3}, std::max(L_ - 58, 1.0),
                                                shownText(f.reason), monoFont(9.5, 0.38), red);
            bottom = std::max({at.bottom(), label.bottom(), reason.bottom()});
            // Every failure row, padded by 4, becomes clickable with its id; failures are never
            // targets.
            clickable_.push_back({QRectF(h_ - 4, y - 4, L_ + 8, bottom + 4 - (y - 4)), f.id});
            y = bottom + 8;
        }
        return bottom;
    }

    // Always drawn, even with no gaps, and always recorded as a target when targets are enabled.
    double notAvailable(const TodayReading &r, double y) {
        const double top = y + kSectionGap;
        y = section(top, word(TodayTarget::notAvailable), isSelected(TodayTarget::notAvailable) ? 0.96 : 0.6);
        double bottom = y;
        for (const TodayReading::Gap &gap : r.notAvailable) {
            const QRectF key = doc_.addBlock({h_, y}, L_, shownText(gap.key), monoFont(9.5, 0.76), ink(0.6));
            const QRectF text = doc_.addBlock({h_, key.bottom() + 3}, L_, shownText(gap.text), monoFont(9.5, 0.285),
                                              ink(0.82), 1.35);
            bottom = text.bottom();
            y = bottom + 8;
        }
        target(QRectF(h_ - 4, top - 4, L_ + 8, bottom + 4 - (top - 4)), TodayTarget::notAvailable);
        return bottom;
    }

private:
    TypesetCanvas &doc_;
    std::vector<TodayView::Clickable> &clickable_;
    std::vector<TodayView::Target> &targets_;
    const DisplayText &displayText_;
    bool enabled_;
    std::optional<TodayTarget> selected_;
    double h_, L_;
};

}  // namespace

TodayView::TodayView(QWidget *parent)
    : QWidget(parent), scroll_(new QScrollArea(this)), document_(new TodayDocument(this, nullptr)),
      hours_(new HoursView(document_)), fades_(new ReadingFades(this, 48, 84)) {
    setAttribute(Qt::WA_TranslucentBackground);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The scroll area does not size the document; `fitDocument` does.
    scroll_->setWidgetResizable(false);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setWidget(document_);
    document_->setAutoFillBackground(false);
    hours_->hide();
    fades_->follow(scroll_->verticalScrollBar());
    // The document follows the viewport, whose size settles only when the scroll area lays out.
    scroll_->viewport()->installEventFilter(this);
}

bool TodayView::eventFilter(QObject *watched, QEvent *event) {
    // The event is never consumed; it is only observed.
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize) fitDocument();
    return QWidget::eventFilter(watched, event);
}

TodayView::~TodayView() = default;

void TodayView::setReading(const TodayReading &reading) {
    // Equal readings change nothing, so setting the same reading repeatedly builds once.
    if (reading_ == reading) return;
    reading_ = reading;
    rebuild();
}

void TodayView::setPlaceholder(const QString &text) {
    // A placeholder is ignored once a reading is set, and the same text twice does nothing.
    if (reading_ || placeholder_ == text) return;
    placeholder_ = text;
    rebuild();
}

void TodayView::setTargetsEnabled(bool enabled) {
    if (targetsEnabled_ == enabled) return;
    targetsEnabled_ = enabled;
    rebuild();
}

void TodayView::setSelectedTarget(std::optional<TodayTarget> target) {
    if (selectedTarget_ == target) return;
    selectedTarget_ = target;
    // The marker and the bright title are all that change; with targets off nothing does.
    if (targetsEnabled_) rebuild();
}

// This setter always rebuilds, with no comparison.
void TodayView::setDisplayText(DisplayText displayText) {
    displayText_ = std::move(displayText);
    rebuild();
}

void TodayView::rebuild() {
    ++builds_;
    QScrollBar *bar = scroll_->verticalScrollBar();
    // The scroll position is saved before clearing and restored after the resize; `setValue`
    // clamps it to the new range if the document got shorter.
    const int keep = bar->value();
    document_->clear();
    clickable_.clear();
    targets_.clear();
    hours_->hide();

    const double W = width();
    // W = 600 gives a margin of 22 and a column of 556; W = 1200 gives 48 and 1104, capped to 860.
    margin_ = W < 700 ? 22 : 48;
    column_ = std::clamp(W - 2 * margin_, 200.0, 860.0);
    // Recorded so that a later resize keeping this width only refits instead of rebuilding.
    laidOutWidth_ = width();
    const double h = margin_, L = column_;

    // With no reading and no placeholder the content height is 0, and `fitDocument` still
    // stretches the document to the viewport.
    if (!reading_) {
        contentHeight_ = 0;
        if (placeholder_) {
            const QRectF text = document_->addBlock({h - 2, 60}, L + 4, *placeholder_, monoFont(10.5, 0), ink(0.82));
            contentHeight_ = text.height() + 124;
        }
    } else {
        Build build(*document_, clickable_, targets_, displayText_, targetsEnabled_, selectedTarget_, h, L);
        const TodayReading &r = *reading_;
        // Each section returns its bottom, which becomes the next section's start. The hour strip
        // and failures are skipped when empty; the other sections are always drawn.
        double y = build.header(r, 60);
        if (!r.hours.empty()) y = build.hours(r, y, *hours_);
        y = build.measures(r, y);
        for (const TodayReading::Group &group : r.groups) y = build.group(group, y);
        y = build.tokens(r, y);
        if (!r.failures.empty()) y = build.failures(r, y);
        y = build.notAvailable(r, y);
        contentHeight_ = y + kBottomPad;
    }
    fitDocument();
    bar->setValue(keep);
}

void TodayView::fitDocument() {
    const double visible = scroll_->viewport()->height();
    // The height is at least the viewport's, so the whole area takes clicks, and at most the
    // largest widget size; the width always follows the viewport.
    const double height = std::min(std::max(visible, std::ceil(contentHeight_)), double(QWIDGETSIZE_MAX));
    document_->resize(scroll_->viewport()->width(), int(height));
}

void TodayView::resizeEvent(QResizeEvent *) {
    scroll_->setGeometry(rect());
    fades_->setArea(rect());
    // A width change reflows text, so it rebuilds; a height-only change just refits the document.
    if (width() != laidOutWidth_) rebuild();
    else fitDocument();
}

void TodayView::changeEvent(QEvent *event) {
    if (event->type() == QEvent::PaletteChange) {
        // Only the fades repaint on a palette change, as the document colours are set during
        // `rebuild`.
        fades_->top()->update();
        fades_->bottom()->update();
    }
    QWidget::changeEvent(event);
}

void TodayView::clicked(QPointF point) {
    // Failure rows are checked first and win over targets; the first rect containing the point
    // decides.
    for (const Clickable &c : clickable_)
        if (c.rect.contains(point)) {
            if (onSelect) onSelect(c.id);
            return;
        }
    std::optional<TodayTarget> hit;
    for (const Target &t : targets_)
        if (t.rect.contains(point)) {
            hit = t.target;
            break;
        }
    // A click on neither a failure row nor a target still reports, with no target, so clicking
    // empty space clears the selection.
    if (onTarget) onTarget(hit);
}

std::unique_ptr<QMenu> TodayView::evidenceMenu(QPointF point) {
    const Target *hit = nullptr;
    for (const Target &t : targets_)
        if (t.rect.contains(point)) {
            hit = &t;
            break;
        }
    // No menu away from targets, which includes every point while targets are disabled, since none
    // are recorded then.
    if (!hit) return nullptr;
    auto menu = std::make_unique<QMenu>(this);
    QAction *action = menu->addAction(QStringLiteral("Show Evidence"));
    // The target rides on the action itself, so the triggered handler reads it back rather than
    // holding a pointer into `targets_`, which the next rebuild clears.
    action->setData(QVariant::fromValue(TodayTargetBox{hit->target}));
    connect(action, &QAction::triggered, this, [this, action] {
        const TodayTarget target = action->data().value<TodayTargetBox>().target;
        if (onTarget) onTarget(target);
    });
    return menu;
}

}  // namespace tarsel
