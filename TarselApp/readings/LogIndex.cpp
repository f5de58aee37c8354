/*
 * Builds a LogIndex in one pass over a reading's rows: per-row numeric keys, a bitmask of the
 * filters that keep each row, and per-filter counts and totals. It then makes one descending index
 * order per sort over those compact keys. Callers read the results through by, count and totalsOf
 * without touching the rows again.
 */
#include "readings/LogIndex.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tarsel {
namespace {

// Sort keys must order: a NaN would break the comparison, so it sorts last.
double key(double value) { return std::isnan(value) ? -std::numeric_limits<double>::infinity() : value; }

// Non-finite values are skipped. This includes the −infinity that key gives a NaN, so one bad row
// cannot make a total NaN or infinite.
double sumOf(double total, double value) { return std::isfinite(value) ? total + value : total; }

double LogIndex::Keys::*fieldOf(LogSort sort) {
    switch (sort) {
    case LogSort::time: return &LogIndex::Keys::time;
    case LogSort::duration: return &LogIndex::Keys::duration;
    case LogSort::tokens: return &LogIndex::Keys::tokens;
    case LogSort::tools: return &LogIndex::Keys::tools;
    case LogSort::waited: return &LogIndex::Keys::waited;
    }
    return &LogIndex::Keys::time;
}

}  // namespace

LogIndex LogIndex::of(const LogReading &reading) {
    LogIndex index;
    const auto &rows = reading.rows;
    index.keys.reserve(rows.size());
    for (const LogReading::Row &row : rows) {
        std::uint8_t kept = 0;
        // A missing token or tool count becomes 0 and is treated as an ordinary zero in both
        // sorting and totals.
        const Keys keys{key(row.startedAt),         key(row.durationMs), key(row.tokens.value_or(0)),
                        key(row.tools.value_or(0)), key(row.waitedMs),   0};
        for (LogFilter filter : allLogFilters)
            if (keeps(filter, row)) {
                // Each filter sets its own bit, so kept can answer "does filter f keep row i"
                // without calling keeps again.
                kept |= std::uint8_t(1u << unsigned(filter));
                ++index.counts[std::size_t(filter)];
                Totals &t = index.totals[std::size_t(filter)];
                t.tokens = sumOf(t.tokens, keys.tokens);
                t.duration = sumOf(t.duration, keys.duration);
                t.tools = sumOf(t.tools, keys.tools);
                t.waited = sumOf(t.waited, keys.waited);
            }
        index.keys.push_back(keys);
        index.keys.back().kept = kept;
    }
    // (key, index) pairs sort far faster than indexes looking their rows up; the index
    // breaks ties, which gives the stable order.
    std::vector<std::pair<double, int>> keyed(rows.size());
    for (LogSort sort : {LogSort::time, LogSort::duration, LogSort::tokens, LogSort::tools, LogSort::waited}) {
        const double Keys::*field = fieldOf(sort);
        for (std::size_t i = 0; i < rows.size(); ++i) keyed[i] = {index.keys[i].*field, int(i)};
        // The sort is descending, with ties broken by ascending row index. Durations [5, NaN, 5,
        // 9] give the order 3, 0, 2, 1: the NaN row comes last because it is −infinity.
        std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
        });
        auto &order = index.sorted[std::size_t(sort)];
        order.reserve(keyed.size());
        for (const auto &entry : keyed) order.push_back(entry.second);
    }
    return index;
}

}  // namespace tarsel
