#pragma once
// The LOG's filters and sorts, worked out once per reading: which filters keep each row,
// how many each keeps, and every row in the order of each sort. It is made where the
// reading is fetched, off the main thread, so a big day costs the window no sort at all.
#include <array>
#include <cstdint>
#include <vector>

#include "readings/LogLayout.hpp"
#include "records/LogReading.hpp"

namespace tarsel {

struct LogIndex {
    // Each row's numbers in a compact array (none as 0, NaN as -inf), so a summary of a
    // big day does not walk every row's record.
    struct Keys {
        double time, duration, tokens, tools, waited;
        std::uint8_t kept;  // bit f set: filter f keeps the row
    };
    std::vector<Keys> keys;
    std::array<int, allLogFilters.size()> counts{};
    // Per filter, the totals of the rows it keeps (what is not a number left out), so the
    // summary line costs nothing however many rows it speaks of.
    struct Totals {
        double tokens = 0, duration = 0, tools = 0, waited = 0;
    };
    std::array<Totals, allLogFilters.size()> totals{};
    // Per sort, every row largest first; equal keys in the reading's order.
    std::array<std::vector<int>, 5> sorted;

    static LogIndex of(const LogReading &reading);
    const std::vector<int> &by(LogSort sort) const { return sorted[std::size_t(sort)]; }
    int count(LogFilter filter) const { return counts[std::size_t(filter)]; }
    const Totals &totalsOf(LogFilter filter) const { return totals[std::size_t(filter)]; }
};

struct IndexedLog {
    LogReading reading;
    LogIndex index;

    static IndexedLog of(LogReading reading) {
        LogIndex index = LogIndex::of(reading);
        return {std::move(reading), std::move(index)};
    }
};

}  // namespace tarsel
