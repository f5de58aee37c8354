#pragma once
// Reads Codex CLI rollouts: $CODEX_HOME (comma-separated; default ~/.codex)
// /sessions/YYYY/MM/DD/rollout-*.jsonl and /archived_sessions/*.jsonl, and rollouts
// compressed as .jsonl.zst (decompressed as they are read) unless the plain file is there.
//
// Tokens are counted from the cumulative `total_token_usage`: a token_count event
// counts only when the total changed (Codex re-emits unchanged totals), and it counts
// the difference to the file's previous total. A total that goes back, or jumps by
// more than a response could use, is not counted but becomes the base of the next
// (unless the next continues the one before it). Each change is stored under its
// cumulative tuple, so the same history seen in two files counts once. A forked or
// subagent rollout starts by replaying its parent's history: everything before the
// child's own first turn is taken as its baseline and not counted again.
#include <simdjson.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "line_reader.hpp"
#include "source_reader.hpp"
#include "store.hpp"

namespace tarsel::core {

class CodexReader {
public:
    CodexReader(std::vector<std::string> homes, std::string machine);

    static std::vector<std::string> defaultHomes(const std::string &home, const char *codexHome);

    const std::vector<std::string> &homes() const { return homes_; }
    bool installed() const;

    // `stop`, when set, ends the walk between files (the caller then rolls back).
    ReadStats collect(Store &store, std::int64_t sinceMs, const std::atomic<bool> *stop = nullptr);
    void readFile(Store &store, const std::string &path, ReadStats &stats);

    // What the JSON parser holds now (it grows with the longest line of a file).
    std::size_t parserCapacity() const { return parser_.capacity(); }

private:
    std::vector<std::string> homes_;
    std::string machine_;
    simdjson::ondemand::parser parser_;  // collects run one at a time
    std::set<std::string> unreadReported_;  // files whose unread last line was reported
};

}  // namespace tarsel::core
