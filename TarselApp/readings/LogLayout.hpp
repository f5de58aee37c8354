#pragma once
// The LOG's words: its filters, sorts and columns, and the column layout shared by
// the header and every row.
#include <QString>
#include <array>
#include <optional>
#include <vector>

#include "records/LogReading.hpp"

namespace tarsel {

enum class LogFilter { all, running, waiting, idle, completed, failed, stopped };
enum class LogSort { time, duration, tokens, tools, waited };
enum class LogColumn { start, run, context, model, status, duration, tokens, waited, tools };

inline constexpr std::array<LogFilter, 7> allLogFilters{LogFilter::all,       LogFilter::running, LogFilter::waiting,
                                                        LogFilter::idle,      LogFilter::completed,
                                                        LogFilter::failed,    LogFilter::stopped};
inline constexpr std::array<LogColumn, 9> allLogColumns{
    LogColumn::start,  LogColumn::run,      LogColumn::context, LogColumn::model, LogColumn::status,
    LogColumn::duration, LogColumn::tokens, LogColumn::waited,  LogColumn::tools};

// "all", "running", ... "stopped".
QString rawWord(LogFilter filter);
bool keeps(LogFilter filter, const LogReading::Row &row);
QString title(LogColumn column);
std::optional<LogSort> sortOf(LogColumn column);

struct LogColumnSpan {
    LogColumn column;
    double x = 0;
    double width = 0;
};

struct LogLayout {
    double margin = 0;
    double available = 0;  // the view's width minus both margins
    std::vector<LogColumnSpan> columns;  // shown ones, in display order
    const LogColumnSpan *find(LogColumn column) const;
};

// Columns for a view `viewWidth` wide: MODEL, CONTEXT, WAITED and TOOLS drop in that
// order until the rest fits with 180 points for RUN.
LogLayout logLayout(double viewWidth);

}  // namespace tarsel
