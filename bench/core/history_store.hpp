#pragma once
// A store of 14 days of runs for the reading benchmarks: 100 sessions a day, each run a
// prompt, five tool calls, its tokens, and a failure now and then.
#include <cstdint>
#include <string>

namespace tarsel::core {

void writeHistoryStore(const std::string &path, int runsPerDay, std::int64_t now);

}  // namespace tarsel::core
