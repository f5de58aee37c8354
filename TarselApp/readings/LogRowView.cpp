/*
 * Turns one log row into painted cells in two steps. `drawing` builds styled text runs for each
 * column the layout shows, plus an optional token rule. `paintRow` places those runs in the
 * layout's spans, elides what overflows, and draws the bottom line, the selection panel and the
 * rule. The delegate's `paint` gets the row, layout and display text through the `Source`
 * callbacks and feeds both steps, so `drawing` can be called without a painter. `TokenRule::at`
 * maps a token count onto a fixed log scale, and `AxisTicksView` draws ticks at the same quarter
 * points.
 */
#include "readings/LogRowView.hpp"

#include <QDateTime>
#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "readings/ReadingText.hpp"
#include "readings/StatusColor.hpp"
#include "readout/ReadoutColors.hpp"

namespace tarsel {

using ReadoutColors::ink;

namespace {

// Added to the tallest ascent among the row's fonts to give the one baseline every cell shares.
constexpr double kTextTop = 6;
// Vertical position of the token rule inside the 30-point row, below the text.
constexpr double kRuleY = 24;
const QString kDash = QStringLiteral("\u2014");

// A cell shows a few dozen characters; a runaway label must not be measured whole on every paint.
QString qs(const std::string &text) {
    // Cuts the input to at most 2,000 bytes before decoding.
    return QString::fromUtf8(text.data(), qsizetype(std::min<std::size_t>(text.size(), 2'000)));
}

QString startText(double startedAt) {
    // Beyond ±100,000 years Qt's date arithmetic is meaningless; such a time has no clock face.
    if (!std::isfinite(startedAt) || std::fabs(startedAt) > 3e15) return kDash;
    // `startedAt` is read as milliseconds since the epoch and shown in local time as "HH:MM".
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(startedAt), Qt::LocalTime);
    return QString::asprintf("%02d:%02d", local.time().hour(), local.time().minute());
}

// Numeric columns are right-aligned; `LogView::rebuildHeader` keeps the same four columns, so
// titles line up with their cells only while the two lists match.
bool rightAligned(LogColumn column) {
    return column == LogColumn::duration || column == LogColumn::tokens || column == LogColumn::waited ||
           column == LogColumn::tools;
}

}  // namespace

// Scale: f = (log10(tokens) − 4) / 4, so 10k gives 0 and 100M gives 1. For example, 1,000,000
// tokens give f = 0.5, which fills 60 of a 120-point track.
TokenRule TokenRule::at(double x, double y, double width, double tokens) {
    TokenRule rule;
    // A negative width is clamped first, so the track and fill never get an inverted rectangle.
    width = std::max(width, 0.0);
    rule.track = QRectF(x, y, width, 1);
    if (tokens > 0) {  // false for NaN too
        // Counts below 1 are raised to 1 before the log, so f is at least −1 and the clamp below
        // takes it to 0.
        const double f = (std::log10(std::max(tokens, 1.0)) - 4) / 4;
        const double fill = std::clamp(width * f, 0.0, width);
        // Even a count under 10k (fill 0) still shows 2 points, which tells it apart from a zero
        // total (track only).
        rule.fill = QRectF(x, y, std::max(fill, 2.0), 1);
        // Only counts above 100M (f > 1) get the 5-point-tall stop at the track's last point.
        if (f > 1) rule.endStop = QRectF(x + width - 1, y - 2, 1, 5);
    }
    return rule;
}

// Three fonts are kept for reuse: cell text, the smaller status word, and the depth dash before
// child runs.
LogRowView::LogRowView(Source source, QObject *parent)
    : QStyledItemDelegate(parent),
      source_(std::move(source)),
      text_(monoFont(10.5, 0.42)),
      status_(monoFont(8.5, 0.42)),
      dash_(monoFont(10.5, 0.21)) {}

LogRowView::Drawing LogRowView::drawing(const LogReading::Row &row, const LogLayout &layout, bool selectedRun,
                                        const DisplayText &displayText) const {
    // The selected run's text is brighter (0.96) than other rows (0.82).
    const QColor main = ink(selectedRun ? 0.96 : 0.82);
    const QColor faint = ink(0.6);
    // An absent value shows an em dash in faint ink.
    const auto missing = [&] { return QList<TextRun>{{kDash, text_, faint}}; };
    const auto optionalText = [&](const std::optional<std::string> &text) {
        return text ? QList<TextRun>{{shown(displayText, qs(*text)), text_, main}} : missing();
    };
    // Used for both token and tool counts, so both go through `tokenText`.
    const auto count = [&](const std::optional<double> &value) {
        return value ? QList<TextRun>{{tokenText(*value), text_, main}} : missing();
    };

    // Only columns in `layout.columns` get an entry, so `paintRow` skips columns the layout
    // dropped.
    Drawing d;
    for (const LogColumnSpan &span : layout.columns) {
        QList<TextRun> cell;
        switch (span.column) {
        case LogColumn::start: cell = {{startText(row.startedAt), text_, main}}; break;
        case LogColumn::run:
            // Runs with depth above 0 get a dash in the dash font before the label.
            if (row.depth > 0) cell.append({QStringLiteral("\u2014 "), dash_, faint});
            cell.append({shown(displayText, qs(row.label)), text_, main});
            break;
        case LogColumn::context: cell = optionalText(row.context); break;
        case LogColumn::model: cell = optionalText(row.model); break;
        case LogColumn::status:
            // A stopped run reads STOPPED whatever its status text, but its colour still comes
            // from the raw status.
            cell = {{row.stopped ? QStringLiteral("STOPPED") : shown(displayText, qs(row.status)).toUpper(), status_,
                     statusColor(std::string_view(row.status))}};
            break;
        case LogColumn::duration:
            // A "~" prefix marks an inferred duration.
            cell = {{(row.inferred ? QStringLiteral("~") : QString()) + durationText(row.durationMs), text_, main}};
            break;
        case LogColumn::tokens:
            cell = count(row.tokens);
            // A present count of 0 still gets a rule, though `TokenRule::at` gives it only the
            // track.
            if (row.tokens) d.rule = TokenRule::at(span.x, kRuleY, span.width, *row.tokens);
            break;
        case LogColumn::waited:
            // Zero or negative waits show a dash in main ink, not the faint ink of missing values.
            cell = row.waitedMs > 0 ? QList<TextRun>{{durationText(row.waitedMs), text_, statusColor("waiting")}}
                                    : QList<TextRun>{{kDash, text_, main}};
            break;
        case LogColumn::tools: cell = count(row.tools); break;
        }
        d.cells[span.column] = cell;
    }
    return d;
}

// Paints in row coordinates after translating to `rect`'s corner, so span x values are measured
// from the row's left edge.
void LogRowView::paintRow(QPainter &painter, const QRectF &rect, const Drawing &drawing, const LogLayout &layout,
                          bool selectedRun) {
    painter.save();
    painter.translate(rect.topLeft());
    const double m = layout.margin, A = layout.available;
    // Hairline at the row's last pixel, across the available width only.
    painter.fillRect(QRectF(m, rect.height() - 1, A, 1), ink(0.05));
    if (selectedRun) {
        // The selected panel reaches 12 points past each margin, and a 1-point marker sits at its
        // left edge from y 4 down.
        painter.fillRect(QRectF(m - 12, 0, A + 24, rect.height()), ink(0.03));
        painter.fillRect(QRectF(m - 12, 4, 1, std::max(rect.height() - 4, 1.0)), ink(0.45));
    }
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Finding the tallest ascent over every run of every cell keeps mixed font sizes on one
    // baseline.
    double baseline = 0;
    for (const auto &[column, runs] : drawing.cells)
        for (const TextRun &run : runs) baseline = std::max(baseline, QFontMetricsF(run.font).ascent());
    baseline += kTextTop;
    for (const LogColumnSpan &span : layout.columns) {
        const auto found = drawing.cells.find(span.column);
        if (found == drawing.cells.end()) continue;
        // Cut to the column: several runs at the tail, like every drawn line.
        QList<TextRun> runs;
        double x = 0;
        for (const TextRun &run : found->second) {
            const QFontMetricsF metrics(run.font);
            const double w = metrics.horizontalAdvance(run.text);
            // The 0.01 tolerance absorbs float rounding. For example, in a 100-point span a
            // 12-point dash fits and leaves 88 points for the label to be elided into.
            if (x + w <= span.width + 0.01) {
                runs.append(run);
                x += w;
                continue;
            }
            TextRun cut = run;
            cut.text = metrics.elidedText(run.text, Qt::ElideRight, std::max(span.width - x, 0.0));
            // Eliding into too little room can give an empty string, which is dropped.
            if (!cut.text.isEmpty()) runs.append(cut);
            x += metrics.horizontalAdvance(cut.text);
            break;
        }
        // Right-aligned cells start at the span's end minus the total width `x` actually kept.
        double pen = rightAligned(span.column) ? span.x + span.width - x : span.x;
        for (const TextRun &run : runs) {
            painter.setFont(run.font);
            painter.setPen(run.color);
            painter.drawText(QPointF(pen, baseline), run.text);
            pen += QFontMetricsF(run.font).horizontalAdvance(run.text);
        }
    }
    // The rule is drawn after the text: first the faint track, then the fill and end stop in
    // darker ink.
    if (drawing.rule) {
        painter.fillRect(drawing.rule->track, ink(0.09));
        if (drawing.rule->fill) painter.fillRect(*drawing.rule->fill, ink(0.55));
        if (drawing.rule->endStop) painter.fillRect(*drawing.rule->endStop, ink(0.55));
    }
    painter.restore();
}

void LogRowView::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    // A row index with no shown row (out of range, or no reading) paints nothing.
    const LogReading::Row *row = source_.row(index.row());
    if (!row) return;
    const bool selected = option.state & QStyle::State_Selected;
    const LogLayout &layout = source_.layout();
    // Rows are as wide as the view that lays them out, whatever the cell's own width.
    paintRow(*painter, QRectF(0, option.rect.top(), option.rect.right() + 1, option.rect.height()),
             drawing(*row, layout, selected, source_.displayText()), layout, selected);
}

QSize LogRowView::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const {
    // Fixed 30-point height, the same as the table's default section size.
    return {option.rect.width(), 30};
}

AxisTicksView::AxisTicksView(QWidget *parent) : QWidget(parent) {
    // Mouse events pass through to the header underneath, so header clicks and the hover cursor
    // still work over the ticks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
}

void AxisTicksView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const double w = width();
    // Base line at y 1, quarter ticks 2 points tall at 0, ¼, ½ and ¾ of the width, and a 3-point
    // end tick at the last point.
    painter.fillRect(QRectF(0, 1, w, 1), ink(0.2));
    for (double x : {0.0, w / 4, w / 2, 3 * w / 4}) painter.fillRect(QRectF(x, 1, 1, 2), ink(0.35));
    painter.fillRect(QRectF(w - 1, 1, 1, 3), ink(0.5));
}

}  // namespace tarsel
