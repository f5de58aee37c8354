/*
 * Defines the LOG's filter words and column titles, maps columns to sorts, and fits the columns to
 * a view width. logLayout starts from every column, drops optional ones in a fixed order until the
 * fixed widths fit, then gives RUN whatever width is left.
 */
#include "readings/LogLayout.hpp"

#include <algorithm>
#include <string_view>

namespace tarsel {
namespace {

// kGap is the space between adjacent columns. kRunMinimum is the narrowest RUN may be before the
// row is cut at the right.
constexpr double kGap = 14;
constexpr double kRunMinimum = 180;

double fixedWidth(LogColumn column) {
    switch (column) {
    case LogColumn::start: return 58;
    // RUN has no fixed width because logLayout gives it the leftover space.
    case LogColumn::run: return 0;
    case LogColumn::context: return 104;
    case LogColumn::model: return 132;
    case LogColumn::status: return 84;
    case LogColumn::duration: return 68;
    case LogColumn::tokens: return 76;
    case LogColumn::waited: return 70;
    case LogColumn::tools: return 56;
    }
    return 0;
}

}  // namespace

QString rawWord(LogFilter filter) {
    switch (filter) {
    case LogFilter::all: return QStringLiteral("all");
    case LogFilter::running: return QStringLiteral("running");
    case LogFilter::waiting: return QStringLiteral("waiting");
    case LogFilter::idle: return QStringLiteral("idle");
    case LogFilter::completed: return QStringLiteral("completed");
    case LogFilter::failed: return QStringLiteral("failed");
    case LogFilter::stopped: return QStringLiteral("stopped");
    }
    return {};
}

bool keeps(LogFilter filter, const LogReading::Row &row) {
    // The array is indexed by the filter's enum value, so its order must match LogFilter's
    // declaration. The "all" and "stopped" entries are never read, because both filters return
    // before the lookup.
    static constexpr std::string_view words[] = {"all", "running", "waiting", "idle", "completed", "failed", "stopped"};
    if (filter == LogFilter::all) return true;
    if (filter == LogFilter::stopped) return row.stopped;
    // Stopped rows are excluded from every status filter, so each row counts towards at most one
    // status besides "all".
    return !row.stopped && row.status == words[std::size_t(filter)];
}

QString title(LogColumn column) {
    switch (column) {
    case LogColumn::start: return QStringLiteral("START");
    case LogColumn::run: return QStringLiteral("RUN");
    case LogColumn::context: return QStringLiteral("CONTEXT");
    case LogColumn::model: return QStringLiteral("MODEL");
    case LogColumn::status: return QStringLiteral("STATUS");
    case LogColumn::duration: return QStringLiteral("DUR");
    case LogColumn::tokens: return QStringLiteral("TOKENS");
    case LogColumn::waited: return QStringLiteral("WAITED");
    case LogColumn::tools: return QStringLiteral("TOOLS");
    }
    return {};
}

std::optional<LogSort> sortOf(LogColumn column) {
    switch (column) {
    case LogColumn::start: return LogSort::time;
    case LogColumn::duration: return LogSort::duration;
    case LogColumn::tokens: return LogSort::tokens;
    case LogColumn::waited: return LogSort::waited;
    case LogColumn::tools: return LogSort::tools;
    // RUN, CONTEXT, MODEL and STATUS have no sort, so their headers cannot reorder the log.
    default: return std::nullopt;
    }
}

// Returns null for a column that logLayout dropped at the current width.
const LogColumnSpan *LogLayout::find(LogColumn column) const {
    for (const LogColumnSpan &span : columns)
        if (span.column == column) return &span;
    return nullptr;
}

LogLayout logLayout(double viewWidth) {
    LogLayout layout;
    // Below 700 the margins shrink from 48 to 22.
    layout.margin = viewWidth < 700 ? 22 : 48;
    layout.available = std::max(viewWidth - 2 * layout.margin, 0.0);
    std::vector<LogColumn> shown(allLogColumns.begin(), allLogColumns.end());
    const auto needed = [&] {
        double sum = kRunMinimum + kGap * double(shown.size() - 1);
        for (LogColumn c : shown) sum += fixedWidth(c);
        return sum;
    };
    // Columns are dropped one at a time in this order, and dropping stops as soon as the rest
    // fits. Example: at width 1000 (available 904), the nine columns of fixedWidth need 180 + 112
    // + 648 = 940. Dropping MODEL brings that to 794, so CONTEXT and the rest stay.
    for (LogColumn drop : {LogColumn::model, LogColumn::context, LogColumn::waited, LogColumn::tools}) {
        if (needed() <= layout.available) break;
        shown.erase(std::find(shown.begin(), shown.end(), drop));
    }
    // RUN takes the rest, but never less than its minimum: past that the row is cut at the right.
    const double run = std::max(layout.available - (needed() - kRunMinimum), kRunMinimum);
    double x = layout.margin;
    for (LogColumn c : shown) {
        const double width = c == LogColumn::run ? run : fixedWidth(c);
        layout.columns.push_back({c, x, width});
        x += width + kGap;
    }
    return layout;
}

}  // namespace tarsel
