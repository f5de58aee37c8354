/*
 * Holds one log reading with its prebuilt index and shows it as a header over a one-column table
 * painted by `LogRowView`. The header has filter words with counts, a summary and column titles.
 * `order_` is the single list of shown rows: `reload` rebuilds it by walking the index's presorted
 * order and keeping rows whose filter bit is set. The model only reports that list's size and maps
 * positions through `shownRow`. Selection is kept as a run id and its reading index, and
 * `applying_` marks the view's own selection changes, so only the user's reach `onSelect`. Header
 * clicks are matched against `headerHits_`, which `rebuildHeader` refills.
 */
#include "readings/LogView.hpp"

#include <QAbstractTableModel>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "readings/ReadingText.hpp"
#include "readout/ReadoutColors.hpp"

namespace tarsel {

using ReadoutColors::ink;

// Maps a shown position to its run; the view owns the order.
class LogRowsModel : public QAbstractTableModel {
public:
    explicit LogRowsModel(LogView *view) : QAbstractTableModel(view), view_(view) {}
    // Flat table: only the invisible root has rows, and there is exactly one column.
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : view_->shownCount(); }
    int columnCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : 1; }
    QVariant data(const QModelIndex &index, int role) const override {
        // The label serves screen readers and keyboard search; the delegate paints the row.
        if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
        const LogReading::Row *row = view_->shownRow(index.row());
        return row ? QString::fromStdString(row->label) : QVariant();
    }
    // `reload` swaps `order_` between these two calls, so attached views never see a row count
    // that disagrees with the data.
    void begin() { beginResetModel(); }
    void end() { endResetModel(); }

private:
    LogView *view_;
};

class LogHeader : public TypesetCanvas {
public:
    // Mouse tracking is on so hover can switch the cursor without a button held.
    LogHeader(LogView *view) : TypesetCanvas(view), view_(view) { setMouseTracking(true); }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override {
        // Acts on release of the left button, not on press.
        if (event->button() == Qt::LeftButton) view_->headerClicked(event->position());
    }
    void mouseMoveEvent(QMouseEvent *event) override {
        bool live = false;
        // Any hit rectangle under the pointer, filter or sort, shows the pointing hand.
        for (const auto &hit : view_->headerHits()) live = live || hit.rect.contains(event->position());
        if (live) setCursor(Qt::PointingHandCursor);
        else unsetCursor();
    }

private:
    LogView *view_;
};

namespace {

// The header starts 52 points down and is 88 tall, so the table begins at 140.
constexpr double kHeaderTop = 52, kHeaderHeight = 88;

// Passed as the last argument of the summary line's `addLine`, next to the text that ends "token
// rule: log 10k–100M".
const QString kTokenRuleCaption = QStringLiteral(
    "Billed token volume. The rule beneath each figure places that volume on a fixed logarithmic scale from 10k to "
    "100M; the ticks mark 100k, 1M and 10M. The scale never changes with filtering, sorting or the window, so two "
    "runs are always comparable. A full rule with an end stop is 100M or more. An empty track is a total this source "
    "counted and found to be zero. No track at all means it reports no token accounting \u2014 which is not zero.");

}  // namespace

// `header_` is built before `ticks_`, which needs it as parent; the members are declared in that
// same order, so the initializers run in it.
LogView::LogView(QWidget *parent)
    : QWidget(parent),
      header_(new LogHeader(this)),
      ticks_(new AxisTicksView(header_)),
      table_(new LogTable(this)),
      model_(new LogRowsModel(this)),
      fades_(new ReadingFades(this, 48, 84)) {
    setAttribute(Qt::WA_TranslucentBackground);
    // Built in the body because its `Source` callbacks capture `this` and read `order_`, `layout_`
    // and `displayText_` at paint time.
    rowView_ = new LogRowView({[this](int i) { return shownRow(i); }, [this]() -> const LogLayout & { return layout_; },
                               [this]() -> const DisplayText & { return displayText_; }},
                              this);
    table_->setModel(model_);
    table_->setItemDelegate(rowView_);
    // Escape clears the selection; `applying_` is false then, so `tableSelectionChanged` reports a
    // deselection through `onSelect`.
    table_->onCancel = [this] { table_->clearSelection(); };
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tableSelectionChanged(); });
    connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex &index) {
        if (const LogReading::Row *row = shownRow(index.row()); row && onOpen) onOpen(*row);
    });
    // The fades track the table's scroll bar.
    fades_->follow(table_->verticalScrollBar());
    ticks_->hide();
    // The layout is computed once here and again on every resize.
    layout_ = logLayout(width());
    rebuildHeader();
}

LogView::~LogView() = default;

const LogReading::Row *LogView::shownRow(int index) const {
    // Maps a shown position to the reading's row through `order_`; returns null with no reading or
    // outside 0..size−1.
    if (!reading_ || index < 0 || index >= int(order_.size())) return nullptr;
    return &reading_->rows[std::size_t(order_[std::size_t(index)])];
}

int LogView::rowIndexOf(const std::optional<std::string> &id) const {
    if (!id || !reading_) return -1;
    const auto &rows = reading_->rows;
    // Linear scan; the first row with a matching id wins.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].id == *id) return int(i);
    return -1;
}

int LogView::count(LogFilter filter) const { return index_.count(filter); }

void LogView::setReading(LogReading reading) {
    // An equal reading returns early, so the filter, sort, selection and scroll stay as they are;
    // otherwise the index is built here on the calling thread.
    if (reading_ == reading) return;
    setReading(IndexedLog::of(std::move(reading)));
}

void LogView::setReading(IndexedLog log) {
    std::optional<LogReading> old = std::exchange(reading_, std::move(log.reading));
    index_ = std::move(log.index);
    // A big day's rows are many small allocations: they are let go off the main thread.
    if (old && old->rows.size() > 20'000) std::thread([gone = std::move(old)] {}).detach();
    // The selected id is looked up again in the new rows; if it is gone, -1 makes `reload` clear
    // the table selection.
    selectedRow_ = rowIndexOf(selectedID_);
    reload();
}

void LogView::setPlaceholder(const QString &text) {
    if (placeholder_ == text) return;
    placeholder_ = text;
    // The placeholder is drawn only while no reading is held, so a rebuild is needed only then.
    if (!reading_) rebuildHeader();
}

void LogView::setDisplayText(DisplayText displayText) {
    displayText_ = std::move(displayText);
    rebuildHeader();
    table_->viewport()->update();
}

void LogView::setFilter(LogFilter filter) {
    // Reloads even when the filter is unchanged.
    filter_ = filter;
    reload();
}

void LogView::setSort(LogSort sort) {
    sort_ = sort;
    reload();
}

void LogView::reload() {
    std::vector<int> order;
    if (reading_) {
        // One bit per filter in enum order. For example, `failed` is the sixth value, so its bit
        // is 32, and a row is shown only if its key's `kept` mask has that bit.
        const unsigned bit = 1u << unsigned(filter_);
        order.reserve(std::size_t(count(filter_)));
        // The index already holds the rows in sort order, so filtering keeps that order without
        // sorting again.
        for (int i : index_.by(sort_))
            if (index_.keys[std::size_t(i)].kept & bit) order.push_back(i);
    }

    // Model reset and reselection both fire `selectionChanged`; this flag stops them from reaching
    // `onSelect`.
    applying_ = true;
    model_->begin();
    order_ = std::move(order);
    model_->end();
    const auto at = std::find(order_.begin(), order_.end(), selectedRow_);
    // A selected run hidden by the filter clears only the table selection. `selectedID_` stays, so
    // it is selected again once a filter shows it.
    const int selected = selectedRow_ >= 0 && at != order_.end() ? int(at - order_.begin()) : -1;
    if (selected >= 0)
        table_->selectionModel()->select(model_->index(selected, 0),
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    else
        table_->clearSelection();
    applying_ = false;
    // Counts, the summary and the sort arrow depend on filter and sort, so the header is rebuilt
    // after each reload.
    rebuildHeader();
}

void LogView::selectRun(const std::optional<std::string> &id) {
    // The id is kept even when the run is not shown, so a later `reload` can select it.
    selectedID_ = id;
    selectedRow_ = rowIndexOf(id);
    const auto at = std::find(order_.begin(), order_.end(), selectedRow_);
    const int found = selectedRow_ >= 0 && at != order_.end() ? int(at - order_.begin()) : -1;
    applying_ = true;
    if (found >= 0) {
        const QModelIndex index = model_->index(found, 0);
        table_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // Moves the keyboard's current row without touching the selection just made.
        table_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        table_->scrollTo(index, QAbstractItemView::EnsureVisible);
    } else {
        table_->clearSelection();
    }
    applying_ = false;
}

void LogView::tableSelectionChanged() {
    if (applying_) return;
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    const LogReading::Row *row = rows.isEmpty() ? nullptr : shownRow(rows.first().row());
    selectedID_ = row ? std::optional(row->id) : std::nullopt;
    // Stores the reading index behind the shown position, which is what `reload` searches for
    // after a filter or sort change.
    selectedRow_ = row ? order_[std::size_t(rows.first().row())] : -1;
    table_->viewport()->update();
    if (onSelect) onSelect(row ? std::optional(*row) : std::nullopt);
}

QString LogView::summaryText() const {
    // Totals come from the index for the current filter; the run count comes from `order_`.
    const LogIndex::Totals &totals = index_.totalsOf(filter_);
    const double tokens = totals.tokens, duration = totals.duration, tools = totals.tools, waited = totals.waited;
    const std::size_t n = order_.size();
    // One run gives "1 run shown · …"; any other count takes "runs". Tool calls are formatted with
    // `tokenText` too.
    QString text = QString::number(n) + (n == 1 ? QStringLiteral(" run") : QStringLiteral(" runs")) +
                   QStringLiteral(" shown · ") + tokenText(tokens) + QStringLiteral(" tok · ") + durationText(duration) +
                   QStringLiteral(" of run time · ") + tokenText(tools) + QStringLiteral(" tool calls");
    // The blocked-on-you part appears only when some waiting was recorded.
    if (waited > 0) text += QStringLiteral(" · ") + durationText(waited) + QStringLiteral(" blocked on you");
    return text + QStringLiteral(" · token rule: log 10k\u2013100M");
}

void LogView::rebuildHeader() {
    header_->clear();
    headerHits_.clear();
    const double m = layout_.margin;
    // With no reading, only the placeholder (if one is set) is drawn, and the ticks are hidden.
    if (!reading_) {
        ticks_->hide();
        if (placeholder_)
            header_->addLine({m - 2, 8}, std::max(width() - 2 * m + 4, 0.0),
                             {{*placeholder_, monoFont(10.5, 0.42), ink(0.82)}});
        return;
    }

    double x = m - 2;
    // Filter words are laid left to right with 18 points between them, each with a 14-point-tall
    // hit rectangle at y 8.
    for (LogFilter filter : allLogFilters) {
        QList<TextRun> runs{{rawWord(filter).toUpper(), monoFont(9, 1.62), ink(filter == filter_ ? 0.94 : 0.7)}};
        // A filter's count is shown only when it keeps at least one row.
        if (count(filter) > 0) runs.append({QStringLiteral(" %1").arg(count(filter)), monoFont(9, 1.08), ink(0.6)});
        const double w = TypesetCanvas::advance(runs);
        header_->addLine({x, 8}, w, runs);
        headerHits_.push_back({QRectF(x, 8, w, 14), filter});
        x += w + 18;
    }

    // The summary is elided to the available width plus the 4 points the 2-point left offset takes
    // back.
    header_->addLine({m - 2, 36}, layout_.available + 4, {{summaryText(), monoFont(9, 0.72), ink(0.7)}}, Qt::AlignLeft,
                     Qt::ElideRight, kTokenRuleCaption);

    const QFont titleFont = monoFont(8.5, 1.53);
    for (const LogColumnSpan &span : layout_.columns) {
        const std::optional<LogSort> sort = sortOf(span.column);
        // Compares an optional with a value, so columns with no sort are never current and get no
        // arrow.
        const bool current = sort == sort_;
        const QString text = title(span.column) + (current ? QStringLiteral(" \u2193") : QString());
        // Same columns as `rightAligned` in LogRowView.cpp; change both together so titles stay
        // over their cells.
        const bool right = span.column == LogColumn::duration || span.column == LogColumn::tokens ||
                           span.column == LogColumn::waited || span.column == LogColumn::tools;
        header_->addLine({span.x, 64}, span.width, {{text, titleFont, ink(current ? 0.86 : 0.6)}},
                         right ? Qt::AlignRight : Qt::AlignLeft);
        // Only sortable columns are clickable.
        if (sort) headerHits_.push_back({QRectF(span.x, 64, span.width, 13), *sort});
    }
    if (const LogColumnSpan *tokens = layout_.find(LogColumn::tokens)) {
        // The tick strip sits at y 80, under the TOKENS title, rounded to whole pixels of that
        // span.
        ticks_->setGeometry(int(std::round(tokens->x)), 80, int(std::round(tokens->width)), 5);
        ticks_->show();
    }
}

void LogView::headerClicked(QPointF point) {
    for (const HeaderHit &hit : headerHits_) {
        // The first rectangle holding the point decides; the variant says whether it sets the
        // filter or the sort.
        if (!hit.rect.contains(point)) continue;
        if (const auto *filter = std::get_if<LogFilter>(&hit.action)) setFilter(*filter);
        else setSort(std::get<LogSort>(hit.action));
        return;
    }
}

void LogView::resizeEvent(QResizeEvent *) {
    // The header takes the full width at its fixed offset, and the table fills everything below
    // it, never going negative in height.
    header_->setGeometry(0, int(kHeaderTop), width(), int(kHeaderHeight));
    const int top = int(kHeaderTop + kHeaderHeight);
    table_->setGeometry(0, top, width(), std::max(height() - top, 0));
    fades_->setArea(table_->geometry());
    // The column layout follows the new width, and then the header and the painted rows are redone
    // to match it.
    layout_ = logLayout(width());
    rebuildHeader();
    table_->viewport()->update();
}

}  // namespace tarsel
