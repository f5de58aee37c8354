#pragma once
// What the log readers share: how a read went, and finding the files a window needs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarsel::core {

struct ReadStats {
    std::int64_t files = 0;     // files that had something new
    std::int64_t bytes = 0;
    std::int64_t lines = 0;
    std::int64_t corrupt = 0;   // complete lines that could not be read, skipped
    std::int64_t unread = 0;    // unterminated last lines of files no longer written, not records
    std::int64_t records = 0;   // rows that were new to the store
    std::vector<std::string> errors;  // files that could not be read (never fatal)
};

// Every regular file ending in one of `suffixes` under `dir` (recursively, no symlinked
// directories), modified at or after `sinceMs`, sorted by path so reads are repeatable.
// A file that was truncated or replaced has a new mtime, so it is always listed.
std::vector<std::string> listLogFiles(const std::string &dir, const std::vector<std::string> &suffixes,
                                      std::int64_t sinceMs, std::vector<std::string> *unreadableDirs = nullptr);

// The compressed form of a log: "x.jsonl.zst" beside (or instead of) "x.jsonl".
constexpr const char *kCompressedSuffix = ".zst";

// Reads every ".jsonl" log under `dirs` that a window starting at `sinceMs` may need,
// in path order, until `stop` is set; folders that cannot be listed become errors.
// With `compressed`, ".jsonl.zst" logs too, unless the plain log beside one is there.
ReadStats readLogDirs(const std::vector<std::string> &dirs, std::int64_t sinceMs, const std::atomic<bool> *stop,
                      const std::function<void(const std::string &path, ReadStats &stats)> &readFile,
                      bool compressed = false);

// The roots an agent's environment variable names: a comma-separated list, spaces
// trimmed, empty parts dropped. Empty when the variable is unset or names nothing.
std::vector<std::string> pathList(const char *variable);

// True when any of the paths is a directory: the agent is installed here.
bool anyDirectory(const std::vector<std::string> &paths);

// Files modified this long before a window's start may still hold its first lines
// (clocks differ, writers buffer).
constexpr std::int64_t kMtimeMarginMs = 10 * 60 * 1000;

}  // namespace tarsel::core
