#pragma once
// Incremental reading of an append-only JSON-lines log. Only complete lines are
// handed out; the offset stops at the first byte of an unterminated tail, so a line
// still being written is read whole next time. A tail the file still ends with when
// it has not changed since the previous read is offered as a last line: files copied
// or archived by other tools may end without a line feed. A file that shrank, was replaced
// (another inode) or was written over in place (its first line or the bytes before the
// offset differ) is read again from the start; the store's keys make that safe.
// A line longer than the limit is skipped, also while it is still being written: the
// offset then moves past what was passed over, so it is never read twice.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "store.hpp"

namespace tarsel::core {

// One complete line without its line feed. `capacity` counts the readable bytes from
// `data` on (at least size + the JSON parser's padding), so it can be parsed in place.
struct Line {
    const char *data;
    std::size_t size;
    std::size_t capacity;
    std::string_view view() const { return {data, size}; }
};

struct ReadOutcome {
    bool skipped = false;       // no longer a regular file (swapped after listing): nothing read
    bool restarted = false;     // the file shrank or was replaced: read from 0 again
    std::int64_t bytes = 0;     // bytes consumed this time
    std::int64_t lines = 0;
    std::int64_t oversized = 0; // lines longer than the limit, skipped
    std::int64_t unread = 0;    // an unterminated last line offered and not taken (0 or 1)
};

class LineReader {
public:
    // Lines longer than this are skipped (counted as corrupt); agents write single
    // lines of many megabytes, so it is generous.
    static constexpr std::size_t kMaxLine = 64u << 20;

    // Reads `path` on from `state.offset` (after the restart checks), calls `onLine`
    // for each complete line, and leaves `state` describing what was consumed.
    // `onRestart` runs before re-reading a shrunk or replaced file, so the reader's
    // carry-over can be reset. `onTail`, when given, is offered the unterminated last line
    // of a file that has not changed since the previous read, and answers whether it was
    // a complete record (then it is consumed); `tailRefused` says it refused the same tail
    // last time, so an unchanged file is not read again to hear the same answer. Throws
    // std::system_error when the file cannot be read.
    static ReadOutcome read(const std::string &path, FileState &state, const std::function<void(const Line &)> &onLine,
                            const std::function<void()> &onRestart = {},
                            const std::function<bool(const Line &)> &onTail = {}, bool tailRefused = false);

    // The same for a zstd-compressed log (".jsonl.zst"), decompressed as it is read. Such
    // a file is written whole rather than appended to: once changed it is read again from
    // the start (after `onRestart`), unchanged it is not read at all. A last line is
    // offered to `onTail` when the file's last frame is complete; a file cut off inside a
    // frame (still being written, or damaged) reports its partial last line as unread.
    // Data zstd cannot decompress throws std::system_error of the "zstd" category.
    static ReadOutcome readCompressed(const std::string &path, FileState &state,
                                      const std::function<void(const Line &)> &onLine,
                                      const std::function<void()> &onRestart = {},
                                      const std::function<bool(const Line &)> &onTail = {});
};

}  // namespace tarsel::core
