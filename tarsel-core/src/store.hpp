#pragma once
// The Core's store: one SQLite file (WAL) with everything the readers have seen.
// Rows are keyed so that reading the same thing twice (a resumed transcript, a
// re-read file, a forked rollout) stores it once. A collect writes inside one
// transaction together with the files' read offsets, so a crash either keeps a whole
// collect or none of it.
#include <cstdint>
#include <climits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tarsel::core {

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One thing that happened in a session: "prompt", "end", "interrupt", "tool_use",
// "tool_result", "fail", "title". `key` makes it unique within its source and kind.
struct EventRow {
    std::string source, kind, key, session;
    std::int64_t ts = 0;
    std::int64_t flag = 0;   // kind-specific: 1 = error result / rejected, ...
    std::string detail;      // kind-specific short text (a tool's name, a failure reason)
};

// Token sums saturate: each count is capped at 1e15, yet enough of them pass 2^63.
inline std::int64_t addTokenCounts(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// Tokens of one model response (Claude) or one change of a cumulative total (Codex).
// `input` is the uncached input; `reasoning` is part of `output`, shown apart.
struct TokenRow {
    std::string source, key, session;
    std::int64_t ts = 0;
    std::string model;
    std::int64_t input = 0, output = 0, cacheWrite = 0, cacheRead = 0, reasoning = 0;
    std::string stop;  // the response's stop reason, when it has one
    std::int64_t total() const {
        return addTokenCounts(addTokenCounts(input, output), addTokenCounts(cacheWrite, cacheRead));
    }
};

struct SessionRow {
    std::string id, source, parent, machine, cwd, title, file;
    std::int64_t firstAt = 0, lastAt = 0;
};

// How far a log file has been read.
struct FileState {
    std::string path, source;
    std::int64_t inode = 0, offset = 0, size = 0, mtime = 0;
    std::int64_t corrupt = 0;   // complete lines that could not be read, in total
    std::string state;          // the reader's own carry-over (JSON), e.g. a running total
    std::string head;           // fingerprint of what was read: its first line and the bytes before the offset
};

// Rows one at a time, in the order eventsSince() and tokensSince() answer them, so a
// reader of a big day never holds all of them. Each next() reuses the row's strings.
class RowCursor {
public:
    RowCursor(RowCursor &&other) noexcept : st_(other.st_) { other.st_ = nullptr; }
    RowCursor &operator=(RowCursor &&) = delete;
    ~RowCursor();
    bool next(EventRow &row);  // on a cursor from Store::eventCursor()
    bool next(TokenRow &row);  // on a cursor from Store::tokenCursor()

private:
    friend class Store;
    explicit RowCursor(sqlite3_stmt *st) : st_(st) {}
    bool step();
    sqlite3_stmt *st_;
};

class Store {
public:
    static constexpr int kSchemaVersion = 6;
    // The oldest schema a store that cannot be written is still read at.
    static constexpr int kReadableSchemaVersion = 5;

    // Opens or creates the store. A file that is not a store, or one written by a
    // newer Core, throws StoreError. A write-protected store opens for reading only.
    enum class Access { readWrite, readOnly };
    explicit Store(const std::string &path, Access access = Access::readWrite);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    const std::string &path() const { return path_; }
    bool writable() const { return writable_; }

    void begin();
    void commit();
    void rollback() noexcept;

    std::optional<FileState> file(const std::string &path);
    void putFile(const FileState &state);
    std::vector<FileState> files(const std::string &source);

    // Each returns true when the row was new or changed what is stored.
    bool addEvent(const EventRow &row);
    // Keeps the copy with the larger total (streamed partial copies lose to the final one).
    bool addTokens(const TokenRow &row);
    void upsertSession(const SessionRow &row);
    // The same rows written in bulk, for readers that produce many: a row is gathered
    // and written with others in one statement, and a row that cannot change what this
    // transaction already stored (a repeated line) never reaches SQLite. Reads, commit()
    // and flush() write what is gathered; flush() answers how many rows were new to the
    // store or changed it since the last flush().
    void queueEvent(EventRow row);
    void queueTokens(TokenRow row);
    std::int64_t flush();
    // Names a session already known (titles come on lines of their own).
    void setSessionTitle(const std::string &id, const std::string &title);

    std::vector<SessionRow> sessionsActiveSince(std::int64_t since);
    std::vector<EventRow> eventsSince(std::int64_t since);
    std::vector<TokenRow> tokensSince(std::int64_t since);
    RowCursor eventCursor(std::int64_t since);
    RowCursor tokenCursor(std::int64_t since);
    // One session's: its row, and its rows since `since` in the same order.
    std::optional<SessionRow> session(const std::string &id);
    RowCursor eventCursor(const std::string &session, std::int64_t since);
    RowCursor tokenCursor(const std::string &session, std::int64_t since);
    // Gives the page cache and SQLite's other spare memory back (after a big collect).
    void releaseMemory();
    // Changes whenever what the rows say may have changed (new or changed rows, sessions,
    // titles, a rollback); equal versions mean equal rows.
    std::uint64_t version() const { return version_; }
    std::int64_t eventCount(const std::string &source);
    // The earliest time of a row that changed the store since the last call (INT64_MAX
    // for none): what a Model of past days must be built again for.
    std::int64_t takeOldestChange();
    // The sessions whose rows or row may have changed since the last call (a session a
    // token row moved away from too): what a Model must read again.
    std::unordered_set<std::string> takeTouchedSessions();
    // How far back the collects reach: every row from `from` to `to` has been read
    // (a collect from `from` that ended at `to`). Nothing before a first collect.
    struct Coverage {
        std::int64_t from = 0, to = 0;
    };
    std::optional<Coverage> coverage();
    // A collect that read every file written since `from`, started at `at`; inside its
    // transaction.
    void noteCollected(std::int64_t from, std::int64_t at);
    // Whether any of the source's files has been read (a small table, unlike the rows).
    bool hasReadFiles(const std::string &source);

    // The 64-bit key a row is unique under: its source, kind and key, hashed.
    static std::int64_t rowKey(const std::string &source, const std::string &kind, const std::string &key);

private:
    sqlite3_stmt *prepare(const char *sql);
    void exec(const char *sql);
    void migrate();
    struct Queue;
    struct Batch;
    // Hands what is gathered to the writer thread, without waiting.
    void handOff();
    // Waits until the writer is idle (so the connection is ours) and rethrows its error.
    void settle();
    void writeQueued();  // handOff() and settle()
    void writeLoop();
    void writeBatch(Batch &batch);
    sqlite3_stmt *bulkStatement(bool tokens, int rows);
    // Stores a token row unless the stored copy wins; true when it changed the store.
    bool upsertTokens(std::int64_t kh, const TokenRow &row);

    std::string path_;
    sqlite3 *db_ = nullptr;
    bool writable_ = true;
    std::vector<sqlite3_stmt *> statements_;
    sqlite3_stmt *getFile_ = nullptr, *putFile_ = nullptr, *listFiles_ = nullptr, *addEvent_ = nullptr,
                 *addTokens_ = nullptr, *upsertSession_ = nullptr, *tokenSession_ = nullptr;
    std::unique_ptr<Queue> queue_;
    std::uint64_t version_ = 0;
};

}  // namespace tarsel::core
