#pragma once
// The LOG: one line per run of the Core's log, newest first, with a filter by status,
// a choice of sort, a summary line and per-row token rules on a fixed scale.
//
// Filtering and sorting walk the reading's index (every sort made once, where the reading
// was fetched); the table's model only maps a shown position to its row. Texts from the reading pass
// through `displayText` when drawn. The top and bottom fades show only while there is
// more to scroll towards that edge. Selecting a run from outside scrolls it into view.
#include <QPointF>
#include <QRectF>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "readings/DisplayText.hpp"
#include "readings/LogIndex.hpp"
#include "readings/LogLayout.hpp"
#include "readings/LogRowView.hpp"
#include "readings/LogTable.hpp"
#include "readings/ReadingFades.hpp"
#include "readings/Typeset.hpp"
#include "records/LogReading.hpp"

namespace tarsel {

class LogRowsModel;

class LogView : public QWidget {
    Q_OBJECT
public:
    struct HeaderHit {
        QRectF rect;  // in the header's coordinates
        std::variant<LogFilter, LogSort> action;
    };

    explicit LogView(QWidget *parent = nullptr);
    ~LogView() override;

    // The run the user selected in the table, or none when it was deselected.
    std::function<void(const std::optional<LogReading::Row> &)> onSelect;
    // A double-clicked run.
    std::function<void(const LogReading::Row &)> onOpen;

    // Keeps the filter, the sort and the selected id (while that run is still shown).
    void setReading(LogReading reading);
    // The same with its index made elsewhere (off the main thread); always replaces.
    void setReading(IndexedLog log);
    // Shown in the header while no reading is held.
    void setPlaceholder(const QString &text);
    void setDisplayText(DisplayText displayText);
    // Selects the run with this id without reporting it; none deselects.
    void selectRun(const std::optional<std::string> &id);
    void setFilter(LogFilter filter);
    void setSort(LogSort sort);

    const std::optional<LogReading> &reading() const { return reading_; }
    LogFilter filter() const { return filter_; }
    LogSort sort() const { return sort_; }
    const std::optional<std::string> &selectedID() const { return selectedID_; }
    int shownCount() const { return int(order_.size()); }
    const LogReading::Row *shownRow(int index) const;
    // How many of the reading's rows the filter keeps.
    int count(LogFilter filter) const;
    const LogLayout &layout() const { return layout_; }
    QString summaryText() const;

    TypesetCanvas *header() const { return header_; }
    LogTable *table() const { return table_; }
    LogRowView *rowView() const { return rowView_; }
    const std::vector<HeaderHit> &headerHits() const { return headerHits_; }

    // A click at a point of the header.
    void headerClicked(QPointF point);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    friend class LogHeader;
    void reload();
    void rebuildHeader();
    void tableSelectionChanged();
    // The reading's first row with this id, or -1.
    int rowIndexOf(const std::optional<std::string> &id) const;

    TypesetCanvas *header_;
    AxisTicksView *ticks_;
    LogTable *table_;
    LogRowsModel *model_;
    LogRowView *rowView_;
    ReadingFades *fades_;
    std::optional<LogReading> reading_;
    std::optional<QString> placeholder_;
    DisplayText displayText_;
    LogIndex index_;
    std::vector<int> order_;  // the shown rows: indexes into the reading's rows
    LogFilter filter_ = LogFilter::all;
    LogSort sort_ = LogSort::time;
    std::optional<std::string> selectedID_;
    int selectedRow_ = -1;  // the selected run's index in the reading, found once per change
    bool applying_ = false;
    LogLayout layout_;
    std::vector<HeaderHit> headerHits_;
};

}  // namespace tarsel
