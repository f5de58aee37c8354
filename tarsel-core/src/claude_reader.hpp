#pragma once
// Reads Claude Code transcripts: <root>/projects/<slug>/<session>.jsonl, subagent
// files in both layouts (<session>/subagents/agent-*.jsonl and agent-*.jsonl beside
// the sessions), under every root ($CLAUDE_CONFIG_DIR, comma-separated, else
// ~/.claude and ~/.config/claude).
//
// What it stores, keyed so resumed sessions (history copied into a new file) and
// streamed partial copies count once:
// - tokens of each response under message.id + ":" + requestId (message.id alone
//   without a request id), keeping the copy with the largest total;
// - prompts (commands queued while the agent was busy, which come on "attachment"
//   lines, included), interrupts and final API errors under the line's uuid; tool calls and
//   their results under the tool-use id.
// Unknown line types, corrupt lines and lines without a time are skipped.
#include <simdjson.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.hpp"
#include "source_reader.hpp"
#include "store.hpp"

namespace tarsel::core {

class ClaudeReader {
public:
    ClaudeReader(std::vector<std::string> roots, std::string machine);

    // The roots for an environment: $CLAUDE_CONFIG_DIR (comma-separated) when set and
    // not empty, else ~/.claude and ~/.config/claude.
    static std::vector<std::string> defaultRoots(const std::string &home, const char *configDir);

    const std::vector<std::string> &roots() const { return roots_; }
    // Some root exists: Claude Code is (or was) installed here.
    bool installed() const;

    // Reads what is new in every file modified since `sinceMs` (less a margin), into
    // `store` (inside the caller's transaction).
    // `stop`, when set, ends the walk between files (the caller then rolls back).
    ReadStats collect(Store &store, std::int64_t sinceMs, const std::atomic<bool> *stop = nullptr);

    // Reads one file (exposed for tests and benchmarks).
    void readFile(Store &store, const std::string &path, ReadStats &stats);

    // What the JSON parser holds now (it grows with the longest line of a file).
    std::size_t parserCapacity() const { return parser_.capacity(); }

private:
    struct Chain;
    // One line; false when it holds no whole record (then counted as corrupt, unless it is
    // an unterminated last line, `tail`, which may still be being written).
    bool handleLine(Store &store, const Line &line, const std::string &path, const std::string &fileSession,
                    std::map<std::string, SessionRow> &sessions, std::map<std::string, std::string> &titles,
                    Chain &chain, ReadStats &stats, bool tail);
    // The first record on `line`; `next` is where another begins, if one does.
    bool handleRecord(Store &store, const Line &line, const std::string &path, const std::string &fileSession,
                      std::map<std::string, SessionRow> &sessions, std::map<std::string, std::string> &titles,
                      Chain &chain, const char *&next);

    std::vector<std::string> roots_;
    std::string machine_;
    simdjson::ondemand::parser parser_;  // collects run one at a time
    std::set<std::string> unreadReported_;  // files whose unread last line was reported
};

}  // namespace tarsel::core
