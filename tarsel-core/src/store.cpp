#include "store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

namespace tarsel::core {

namespace {

// Each entry moves the schema one version up; never edit a shipped entry, append.
const char *const kMigrations[] = {
    // 1: files, sessions, events, tokens.
    R"sql(
    CREATE TABLE files(path TEXT PRIMARY KEY, source TEXT NOT NULL, inode INTEGER NOT NULL,
        offset INTEGER NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL,
        corrupt INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL DEFAULT '');
    CREATE TABLE sessions(id TEXT PRIMARY KEY, source TEXT NOT NULL, parent TEXT NOT NULL DEFAULT '',
        machine TEXT NOT NULL DEFAULT '', cwd TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '',
        file TEXT NOT NULL DEFAULT '', first_at INTEGER NOT NULL, last_at INTEGER NOT NULL);
    CREATE INDEX sessions_last ON sessions(last_at);
    CREATE TABLE events(source TEXT NOT NULL, kind TEXT NOT NULL, key TEXT NOT NULL,
        session TEXT NOT NULL, ts INTEGER NOT NULL, flag INTEGER NOT NULL DEFAULT 0,
        detail TEXT NOT NULL DEFAULT '', PRIMARY KEY(source, kind, key)) WITHOUT ROWID;
    CREATE INDEX events_ts ON events(ts);
    CREATE TABLE tokens(source TEXT NOT NULL, key TEXT NOT NULL, session TEXT NOT NULL,
        ts INTEGER NOT NULL, model TEXT NOT NULL, input INTEGER NOT NULL, output INTEGER NOT NULL,
        cache_write INTEGER NOT NULL, cache_read INTEGER NOT NULL, reasoning INTEGER NOT NULL,
        stop TEXT NOT NULL DEFAULT '', total INTEGER NOT NULL, PRIMARY KEY(source, key)) WITHOUT ROWID;
    CREATE INDEX tokens_ts ON tokens(ts);
    )sql",
    // 2: a fingerprint of each file's beginning.
    R"sql(
    ALTER TABLE files ADD COLUMN head TEXT NOT NULL DEFAULT '';
    )sql",
    // 3: rows in arrival order, unique under a 64-bit hash of their keys. Rows kept in
    // the order of long random text keys made every insert a random write once the
    // store outgrew the page cache.
    R"sql(
    CREATE TABLE events_v3(kh INTEGER NOT NULL, source TEXT NOT NULL, kind TEXT NOT NULL, key TEXT NOT NULL,
        session TEXT NOT NULL, ts INTEGER NOT NULL, flag INTEGER NOT NULL DEFAULT 0, detail TEXT NOT NULL DEFAULT '');
    INSERT INTO events_v3 SELECT tarsel_row_key(source, kind, key), source, kind, key, session, ts, flag, detail
        FROM events ORDER BY ts;
    DROP TABLE events;
    ALTER TABLE events_v3 RENAME TO events;
    CREATE UNIQUE INDEX events_kh ON events(kh);
    CREATE INDEX events_ts ON events(ts);
    CREATE TABLE tokens_v3(kh INTEGER NOT NULL, source TEXT NOT NULL, key TEXT NOT NULL, session TEXT NOT NULL,
        ts INTEGER NOT NULL, model TEXT NOT NULL, input INTEGER NOT NULL, output INTEGER NOT NULL,
        cache_write INTEGER NOT NULL, cache_read INTEGER NOT NULL, reasoning INTEGER NOT NULL,
        stop TEXT NOT NULL DEFAULT '', total INTEGER NOT NULL);
    INSERT INTO tokens_v3 SELECT tarsel_row_key(source, '', key), source, key, session, ts, model, input, output,
        cache_write, cache_read, reasoning, stop, total FROM tokens ORDER BY ts;
    DROP TABLE tokens;
    ALTER TABLE tokens_v3 RENAME TO tokens;
    CREATE UNIQUE INDEX tokens_kh ON tokens(kh);
    CREATE INDEX tokens_ts ON tokens(ts);
    )sql",
    // 4: facts about the store as a whole (how far back its collects reach).
    R"sql(
    CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
    )sql",
    // 5: paired phone displays (their tokens as SHA-256 only) and the Core's own
    // settings that must outlive a run (its display identity and port).
    R"sql(
    CREATE TABLE displays(device_id TEXT PRIMARY KEY, name TEXT NOT NULL, token_hash BLOB NOT NULL,
        paired_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, revoked_at INTEGER) WITHOUT ROWID;
    CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
    )sql",
    // 6: each session's rows in time order, so a collect that touched a few sessions
    // re-reads only theirs.
    R"sql(
    CREATE INDEX events_session ON events(session, ts);
    CREATE INDEX tokens_session ON tokens(session, ts);
    )sql",
};
constexpr int kMigrationCount = sizeof kMigrations / sizeof kMigrations[0];
static_assert(kMigrationCount == Store::kSchemaVersion);

std::uint64_t fnv(std::uint64_t h, const char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
    return h;
}

std::int64_t hashKey(const char *source, std::size_t ns, const char *kind, std::size_t nk, const char *key,
                     std::size_t nkey) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    h = fnv(h, source, ns);
    h = fnv(h, "\x1f", 1);
    h = fnv(h, kind, nk);
    h = fnv(h, "\x1f", 1);
    h = fnv(h, key, nkey);
    // Mix the bits so nearby keys spread (FNV alone leaves the high bits weak).
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<std::int64_t>(h);
}

// tarsel_row_key(source, kind, key): the same hash for the migration's SQL.
void rowKeyFunction(sqlite3_context *ctx, int, sqlite3_value **argv) {
    auto part = [&](int i, std::size_t &n) {
        const char *p = reinterpret_cast<const char *>(sqlite3_value_text(argv[i]));
        n = p ? static_cast<std::size_t>(sqlite3_value_bytes(argv[i])) : 0;
        return p ? p : "";
    };
    std::size_t a, b, c;
    const char *s = part(0, a), *k = part(1, b), *key = part(2, c);
    sqlite3_result_int64(ctx, hashKey(s, a, k, b, key, c));
}

// The insert statements, as a head, one "(?,...)" per row, and a tail.
constexpr const char *kEventHead = "INSERT OR IGNORE INTO events(kh, source, kind, key, session, ts, flag, detail) VALUES";
constexpr int kEventColumns = 8;
constexpr const char *kEventTail = "";
#define TOKEN_COLUMNS \
    "tokens(kh, source, key, session, ts, model, input, output, cache_write, cache_read, reasoning, stop, total) VALUES"
constexpr const char *kTokensHead = "INSERT INTO " TOKEN_COLUMNS;
// Rows new to the store, in bulk. An upsert over many rows needs a statement journal
// (written to a temporary file), which cost more than the inserts themselves.
constexpr const char *kTokensNewHead = "INSERT OR IGNORE INTO " TOKEN_COLUMNS;
#undef TOKEN_COLUMNS
constexpr int kTokensColumns = 13;
// A copy replaces the stored one only when it is larger, or as large and final.
constexpr const char *kTokensTail =
    " ON CONFLICT(kh) DO UPDATE SET "
    "session=excluded.session, ts=excluded.ts, model=excluded.model, input=excluded.input, "
    "output=excluded.output, cache_write=excluded.cache_write, cache_read=excluded.cache_read, "
    "reasoning=excluded.reasoning, stop=excluded.stop, total=excluded.total "
    "WHERE excluded.total > tokens.total OR (excluded.total = tokens.total AND tokens.stop = '' AND "
    "excluded.stop <> '')";

std::string insertSql(const char *head, int columns, const char *tail, int rows) {
    std::string row = "(";
    for (int c = 0; c < columns; ++c) row += c ? ",?" : "?";
    row += ")";
    std::string sql = head;
    for (int r = 0; r < rows; ++r) {
        if (r) sql += ',';
        sql += row;
    }
    return sql + tail;
}

// The order of the upsert above as one number: a copy replaces another exactly when
// its rank is higher. Totals stay below 2^62 (each count is capped at 1e15).
std::int64_t tokenRank(const TokenRow &t) { return t.total() * 2 + (t.stop.empty() ? 0 : 1); }

// Row keys with a number each (a rank, or 0), open addressing over keys that are
// already well-mixed hashes. -1 marks a free slot.
class KeyTable {
public:
    // The number under `key`, -1 when the key is new; the caller then sets it (one probe
    // for a look and a change).
    std::int64_t &at(std::int64_t key) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        for (std::size_t i = slotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].value < 0) {
                slots_[i].key = key;
                ++used_;
                return slots_[i].value;
            }
            if (slots_[i].key == key) return slots_[i].value;
        }
    }
    void clear() {
        std::vector<Slot>().swap(slots_);
        used_ = 0;
    }

private:
    struct Slot {
        std::int64_t key = 0, value = -1;
    };
    std::size_t slotOf(std::int64_t key) const { return static_cast<std::uint64_t>(key) & (slots_.size() - 1); }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
        used_ = 0;
        for (const auto &s : old)
            if (s.value >= 0) at(s.key) = s.value;
    }
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// A collect's writes want a big page cache (the tables' indexes stay in it); reading
// the day back walks the tables once and needs none, and a cache that size would sit
// beside the Model for the Core's whole life. Shrinking it frees the pages.
constexpr const char *kWritingCache = "PRAGMA cache_size=-65536";
constexpr const char *kReadingCache = "PRAGMA cache_size=-2048";

// The rows' indexes by time and by session, as the schema has them. A first collect
// builds them after its commit, once the writing's page cache is given back (building
// them beside it was the collect's peak of memory); a Core that ended in between, or
// whose building failed, builds them before its next write.
constexpr const char *kRowIndexes =
    "CREATE INDEX IF NOT EXISTS events_ts ON events(ts); CREATE INDEX IF NOT EXISTS tokens_ts ON tokens(ts); "
    "CREATE INDEX IF NOT EXISTS events_session ON events(session, ts); "
    "CREATE INDEX IF NOT EXISTS tokens_session ON tokens(session, ts);";

std::string text(sqlite3_stmt *st, int col) {
    const unsigned char *p = sqlite3_column_text(st, col);
    return p ? std::string(reinterpret_cast<const char *>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
             : std::string();
}

void bind(sqlite3_stmt *st, int i, const std::string &s) {
    // The strings outlive each step (the statement is reset right after), so no copy.
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}
void bind(sqlite3_stmt *st, int i, std::int64_t v) { sqlite3_bind_int64(st, i, v); }

// Resets a statement whatever happens to the step that uses it.
struct Use {
    sqlite3_stmt *st;
    ~Use() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

void stepWrite(sqlite3 *db, sqlite3_stmt *st) {
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) throw StoreError(std::string("the store refused writes: ") + sqlite3_errmsg(db));
}

}  // namespace

struct Store::Batch {
    std::vector<EventRow> events;
    std::vector<TokenRow> tokens;
    // Chosen by the writer: the rows that can change what is stored, with their keys.
    std::vector<std::size_t> eventRows, tokenRows;
    std::vector<std::int64_t> eventKeys, tokenKeys;
    bool empty() const { return events.empty() && tokens.empty(); }
    void clear() {
        events.clear();
        tokens.clear();
        eventRows.clear();
        tokenRows.clear();
        eventKeys.clear();
        tokenKeys.clear();
    }
};

// Rows gathered for bulk writing, the thread that writes them, and the keys this
// transaction already wrote.
struct Store::Queue {
    static constexpr int kRows = 64;                  // rows per statement, at most
    static constexpr std::size_t kBatchRows = 256;    // rows handed to the writer at once
    static constexpr std::size_t kMaxHanded = 4;      // batches waiting for it, at most
    Batch open;  // being gathered by the caller

    // The writer owns the connection while it holds a batch; every other use of the
    // connection waits until it is idle (settle()).
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Batch> handed;
    std::vector<Batch> spare;    // written batches, whose rows the caller's thread frees and whose room it reuses
    bool writing = false, stopping = false;
    std::exception_ptr failure;  // the writer's error; the rows after it were dropped
    std::thread writer;
    std::int64_t changed = 0;    // written by the writer, read once it is idle
    std::int64_t oldest = INT64_MAX;  // the earliest time of a row that changed the store, likewise

    // The writer's: events, key -> 0; tokens, key -> the highest rank written. Rows are
    // never removed or lowered, so what is here stays true until a rollback.
    KeyTable seenEvents, seenTokens;
    sqlite3_stmt *bulk[2][8] = {};  // [tokens][log2 rows]
    bool inTransaction = false;
    // The sessions of rows that reached the tables (and the sessions a moved token row
    // left), likewise, until takeTouchedSessions().
    std::unordered_set<std::string> touched;
    const std::string *lastTouched = nullptr;  // the session marked last: rows come in runs of one
    void touch(const std::string &session) {
        if (lastTouched && *lastTouched == session) return;
        lastTouched = &*touched.insert(session).first;
    }
    // Whether this transaction looked at the tables yet, and found them empty: a first
    // collect builds the row indexes once after its end instead of row by row.
    bool checkedEmpty = false, indexesDropped = false;
    bool indexesMissing = false;  // committed without them: built before anything else

    // Only while the writer is idle.
    void forget() {
        open.clear();
        handed.clear();
        failure = nullptr;
        seenEvents.clear();
        seenTokens.clear();
        changed = 0;  // `oldest` outlives the transaction: it is taken after the commit
        checkedEmpty = indexesDropped = false;
    }
};

namespace {
void bindEvent(sqlite3_stmt *st, int at, std::int64_t kh, const EventRow &e) {
    bind(st, at, kh);
    bind(st, at + 1, e.source);
    bind(st, at + 2, e.kind);
    bind(st, at + 3, e.key);
    bind(st, at + 4, e.session);
    bind(st, at + 5, e.ts);
    bind(st, at + 6, e.flag);
    bind(st, at + 7, e.detail);
}
void bindTokens(sqlite3_stmt *st, int at, std::int64_t kh, const TokenRow &t) {
    bind(st, at, kh);
    bind(st, at + 1, t.source);
    bind(st, at + 2, t.key);
    bind(st, at + 3, t.session);
    bind(st, at + 4, t.ts);
    bind(st, at + 5, t.model);
    bind(st, at + 6, t.input);
    bind(st, at + 7, t.output);
    bind(st, at + 8, t.cacheWrite);
    bind(st, at + 9, t.cacheRead);
    bind(st, at + 10, t.reasoning);
    bind(st, at + 11, t.stop);
    bind(st, at + 12, t.total());
}
}  // namespace

namespace {
// The store's schema version, or nothing when it cannot be read (`why` then says why).
std::optional<int> schemaVersion(sqlite3 *db, std::string &why) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(db);
        return std::nullopt;
    }
    const int rc = sqlite3_step(st);
    const int version = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
    if (rc != SQLITE_ROW) why = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW) return std::nullopt;
    return version;
}

// A URI naming `path`, for the options only a URI can carry.
std::string fileUri(const std::string &path) {
    std::string out = "file:";
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
}  // namespace

Store::Store(const std::string &path, Access access) : path_(path), queue_(std::make_unique<Queue>()) {
    const int flags = access == Access::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    auto open = [&](const std::string &name, int extra) {
        int rc = sqlite3_open_v2(name.c_str(), &db_, flags | extra | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError("the store " + path + " cannot be opened: " + why);
        }
        sqlite3_busy_timeout(db_, 5000);
        sqlite3_extended_result_codes(db_, 1);
    };
    open(path, 0);
    try {
        // Reading the schema first tells a foreign file from a store before anything is written.
        std::string why;
        std::optional<int> read = schemaVersion(db_, why);
        if (!read && access == Access::readOnly) {
            // Reading a journaled store needs a shared-memory file beside it, which a
            // folder we cannot write does not let us make; we hold the store's lock, so
            // nobody changes it while we read it as it is.
            sqlite3_close(db_);
            db_ = nullptr;
            open(fileUri(path) + "?immutable=1", SQLITE_OPEN_URI);
            read = schemaVersion(db_, why);
        }
        if (!read) throw StoreError("the store " + path + " cannot be read: " + why);
        const int version = *read;
        if (version > kSchemaVersion)
            throw StoreError("the store " + path + " was written by a newer Tarsel Core (schema " +
                             std::to_string(version) + ")");
        writable_ = sqlite3_db_readonly(db_, "main") == 0;
        if (writable_) {
            char *err = nullptr;
            if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536;", nullptr, nullptr, &err) !=
                SQLITE_OK) {
                sqlite3_free(err);
                writable_ = false;
            }
        }
        if (writable_) {
            migrate();
            exec(kRowIndexes);
            exec(kReadingCache);
        } else if (version < kReadableSchemaVersion) {
            // A read-only file without our tables: nothing to read, nothing to write.
            throw StoreError("the store " + path + " is read-only and holds no observations");
        }
        getFile_ = prepare("SELECT path, source, inode, offset, size, mtime, corrupt, state, head FROM files WHERE path=?");
        listFiles_ =
            prepare("SELECT path, source, inode, offset, size, mtime, corrupt, state, head FROM files WHERE source=? ORDER BY path");
        if (writable_) {
            putFile_ = prepare(
                "INSERT INTO files(path, source, inode, offset, size, mtime, corrupt, state, head) VALUES(?,?,?,?,?,?,?,?,?) "
                "ON CONFLICT(path) DO UPDATE SET source=excluded.source, inode=excluded.inode, offset=excluded.offset, "
                "size=excluded.size, mtime=excluded.mtime, corrupt=excluded.corrupt, state=excluded.state, "
                "head=excluded.head");
            addEvent_ = prepare(insertSql(kEventHead, kEventColumns, kEventTail, 1).c_str());
            addTokens_ = prepare(insertSql(kTokensHead, kTokensColumns, kTokensTail, 1).c_str());
            tokenSession_ = prepare("SELECT session FROM tokens WHERE kh=?");
            upsertSession_ = prepare(
                "INSERT INTO sessions(id, source, parent, machine, cwd, title, file, first_at, last_at) "
                "VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
                "parent=CASE WHEN sessions.parent='' THEN excluded.parent ELSE sessions.parent END, "
                "machine=CASE WHEN sessions.machine='' THEN excluded.machine ELSE sessions.machine END, "
                "cwd=CASE WHEN sessions.cwd='' THEN excluded.cwd ELSE sessions.cwd END, "
                "title=CASE WHEN excluded.title<>'' THEN excluded.title ELSE sessions.title END, "
                "file=CASE WHEN sessions.file='' THEN excluded.file ELSE sessions.file END, "
                "first_at=min(sessions.first_at, excluded.first_at), last_at=max(sessions.last_at, excluded.last_at)");
        }
    } catch (...) {
        for (auto *st : statements_) sqlite3_finalize(st);
        statements_.clear();
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Store::~Store() {
    // Rows gathered outside a transaction are written; inside one they go with it.
    if (queue_) {
        if (!queue_->inTransaction) {
            try {
                writeQueued();
            } catch (...) {
            }
        }
        {
            std::lock_guard lock(queue_->mutex);
            queue_->stopping = true;
        }
        queue_->cv.notify_all();
        if (queue_->writer.joinable()) queue_->writer.join();
    }
    for (auto *st : statements_) sqlite3_finalize(st);
    if (db_) sqlite3_close(db_);
}

sqlite3_stmt *Store::prepare(const char *sql) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
        throw StoreError(std::string("the store cannot be read: ") + sqlite3_errmsg(db_));
    statements_.push_back(st);
    return st;
}

void Store::exec(const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string why = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw StoreError("the store refused writes: " + why);
    }
}

std::int64_t Store::rowKey(const std::string &source, const std::string &kind, const std::string &key) {
    return hashKey(source.data(), source.size(), kind.data(), kind.size(), key.data(), key.size());
}

void Store::migrate() {
    sqlite3_create_function(db_, "tarsel_row_key", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, rowKeyFunction,
                            nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &st, nullptr);
    int version = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
    sqlite3_finalize(st);
    for (int v = version; v < kMigrationCount; ++v) {
        exec("BEGIN IMMEDIATE");
        try {
            exec(kMigrations[v]);
            exec(("PRAGMA user_version=" + std::to_string(v + 1)).c_str());
            exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

void Store::begin() {
    if (!writable_) throw StoreError("the store " + path_ + " is read-only");
    writeQueued();
    if (queue_->indexesMissing) {
        exec(kRowIndexes);
        queue_->indexesMissing = false;
    }
    exec(kWritingCache);
    exec("BEGIN IMMEDIATE");
    queue_->inTransaction = true;
}
void Store::commit() {
    writeQueued();
    if (queue_->changed) ++version_;
    queue_->indexesMissing = queue_->indexesDropped;
    exec("COMMIT");
    queue_->inTransaction = false;
    queue_->forget();
    exec(kReadingCache);
    if (queue_->indexesMissing) {
        sqlite3_db_release_memory(db_);
        exec(kRowIndexes);
        queue_->indexesMissing = false;
    }
}
void Store::rollback() noexcept {
    {
        std::unique_lock lock(queue_->mutex);
        queue_->cv.wait(lock, [&] { return queue_->handed.empty() && !queue_->writing; });
        queue_->forget();
        queue_->oldest = INT64_MAX;  // nothing it wrote stays
    }
    queue_->inTransaction = false;
    ++version_;
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, kReadingCache, nullptr, nullptr, nullptr);
}

sqlite3_stmt *Store::bulkStatement(bool tokens, int rows) {
    int log = 0;
    while ((1 << log) < rows) ++log;
    sqlite3_stmt *&st = queue_->bulk[tokens ? 1 : 0][log];
    if (!st) {
        const std::string sql = tokens ? insertSql(kTokensNewHead, kTokensColumns, "", rows)
                                       : insertSql(kEventHead, kEventColumns, kEventTail, rows);
        st = prepare(sql.c_str());
    }
    return st;
}

void Store::settle() {
    auto &q = *queue_;
    std::unique_lock lock(q.mutex);
    q.cv.wait(lock, [&] { return q.handed.empty() && !q.writing; });
    if (q.failure) {
        auto failure = q.failure;
        // Inside a transaction the error stays until the rollback: nothing may commit
        // without the rows it lost.
        if (!q.inTransaction) q.failure = nullptr;
        std::rethrow_exception(failure);
    }
}

void Store::handOff() {
    auto &q = *queue_;
    if (q.open.empty()) return;
    if (q.inTransaction && !q.checkedEmpty) {
        settle();
        q.checkedEmpty = true;
        // Inside the transaction, so a rollback or a crash brings the indexes back.
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT NOT EXISTS(SELECT 1 FROM events) AND NOT EXISTS(SELECT 1 FROM tokens)",
                               -1, &st, nullptr) != SQLITE_OK)
            throw StoreError(std::string("the store cannot be read: ") + sqlite3_errmsg(db_));
        const bool empty = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
        sqlite3_finalize(st);
        if (empty) {
            exec("DROP INDEX events_ts; DROP INDEX tokens_ts; DROP INDEX events_session; DROP INDEX tokens_session;");
            q.indexesDropped = true;
        }
    }
    {
        std::unique_lock lock(q.mutex);
        q.cv.wait(lock, [&] { return q.handed.size() < Queue::kMaxHanded || q.failure; });
        if (q.failure) {
            lock.unlock();
            settle();  // throws it
        }
        q.handed.push_back(std::move(q.open));
        q.open = Batch{};
        if (!q.spare.empty()) {
            q.open = std::move(q.spare.back());
            q.spare.pop_back();
        }
        if (!q.writer.joinable()) q.writer = std::thread([this] { writeLoop(); });
    }
    q.cv.notify_all();
    q.open.clear();
}

void Store::writeQueued() {
    handOff();
    settle();
}

// The writer: parsing the next lines and writing the last ones overlap.
void Store::writeLoop() {
    auto &q = *queue_;
    for (;;) {
        Batch batch;
        {
            std::unique_lock lock(q.mutex);
            q.cv.wait(lock, [&] { return q.stopping || !q.handed.empty(); });
            if (q.handed.empty()) return;
            batch = std::move(q.handed.front());
            q.handed.pop_front();
            q.writing = true;
        }
        std::exception_ptr failure;
        try {
            writeBatch(batch);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(q.mutex);
            q.writing = false;
            if (q.spare.size() <= Queue::kMaxHanded) q.spare.push_back(std::move(batch));
            if (failure) {
                q.failure = failure;
                q.handed.clear();
            }
        }
        q.cv.notify_all();
    }
}

void Store::writeBatch(Batch &b) {
    auto &q = *queue_;
    // Rows that cannot change what this transaction stored (repeated lines) are dropped
    // here, on the writer's time rather than the reader's.
    for (std::size_t i = 0; i < b.events.size(); ++i) {
        const EventRow &e = b.events[i];
        const std::int64_t kh = rowKey(e.source, e.kind, e.key);
        std::int64_t &seen = q.seenEvents.at(kh);
        if (seen >= 0) continue;  // the first copy stays
        seen = 0;
        q.touch(e.session);
        b.eventRows.push_back(i);
        b.eventKeys.push_back(kh);
    }
    for (std::size_t i = 0; i < b.tokens.size(); ++i) {
        const TokenRow &t = b.tokens[i];
        const std::int64_t kh = rowKey(t.source, std::string(), t.key);
        const std::int64_t rank = tokenRank(t);
        std::int64_t &best = q.seenTokens.at(kh);
        const std::int64_t seen = best;
        if (seen >= rank) continue;  // what is stored already wins
        best = rank;
        q.touch(t.session);
        bool replaced = false;
        if (seen >= 0) {
            // A better copy of a row in this batch (a streamed response's final line) takes its place.
            for (std::size_t j = 0; j < b.tokenKeys.size() && !replaced; ++j) {
                if (b.tokenKeys[j] == kh) {
                    b.tokenRows[j] = i;
                    replaced = true;
                }
            }
        }
        if (!replaced) {
            b.tokenRows.push_back(i);
            b.tokenKeys.push_back(kh);
        }
    }
    auto write = [&](bool tokens, std::size_t count, auto bindRow, auto rowTime) {
        // Whole statements of 64, 32, ... rows: a handful of prepared statements cover any count.
        std::size_t done = 0;
        while (done < count) {
            int rows = Queue::kRows;
            while (static_cast<std::size_t>(rows) > count - done) rows /= 2;
            sqlite3_stmt *st = bulkStatement(tokens, rows);
            Use use{st};
            const int columns = tokens ? kTokensColumns : kEventColumns;
            for (int r = 0; r < rows; ++r) bindRow(st, 1 + r * columns, done + static_cast<std::size_t>(r));
            stepWrite(db_, st);
            const int inserted = sqlite3_changes(db_);
            q.changed += inserted;
            if (inserted)
                for (int r = 0; r < rows; ++r) q.oldest = std::min(q.oldest, rowTime(done + static_cast<std::size_t>(r)));
            if (tokens && inserted < rows) {
                // Some keys were stored before (an earlier collect, an earlier statement):
                // each row of the statement goes through the upsert; rows just inserted are
                // left as they are.
                for (int r = 0; r < rows; ++r) {
                    const std::size_t i = done + static_cast<std::size_t>(r);
                    if (upsertTokens(b.tokenKeys[i], b.tokens[b.tokenRows[i]])) ++q.changed;
                }
            }
            done += static_cast<std::size_t>(rows);
        }
    };
    write(false, b.eventRows.size(), [&](sqlite3_stmt *st, int at, std::size_t i) {
        bindEvent(st, at, b.eventKeys[i], b.events[b.eventRows[i]]);
    }, [&](std::size_t i) { return b.events[b.eventRows[i]].ts; });
    write(true, b.tokenRows.size(), [&](sqlite3_stmt *st, int at, std::size_t i) {
        bindTokens(st, at, b.tokenKeys[i], b.tokens[b.tokenRows[i]]);
    }, [&](std::size_t i) { return b.tokens[b.tokenRows[i]].ts; });
}

void Store::queueEvent(EventRow row) {
    if (!addEvent_) throw StoreError("the store " + path_ + " is read-only");
    auto &b = queue_->open;
    b.events.push_back(std::move(row));
    if (b.events.size() >= Queue::kBatchRows) handOff();
}

void Store::queueTokens(TokenRow row) {
    if (!addTokens_) throw StoreError("the store " + path_ + " is read-only");
    auto &b = queue_->open;
    b.tokens.push_back(std::move(row));
    if (b.tokens.size() >= Queue::kBatchRows) handOff();
}

std::int64_t Store::flush() {
    writeQueued();
    const std::int64_t n = queue_->changed;
    queue_->changed = 0;
    if (n) ++version_;
    return n;
}

namespace {
FileState readFile(sqlite3_stmt *st) {
    FileState f;
    f.path = text(st, 0);
    f.source = text(st, 1);
    f.inode = sqlite3_column_int64(st, 2);
    f.offset = sqlite3_column_int64(st, 3);
    f.size = sqlite3_column_int64(st, 4);
    f.mtime = sqlite3_column_int64(st, 5);
    f.corrupt = sqlite3_column_int64(st, 6);
    f.state = text(st, 7);
    f.head = text(st, 8);
    return f;
}
}  // namespace

std::optional<FileState> Store::file(const std::string &path) {
    settle();
    Use use{getFile_};
    bind(getFile_, 1, path);
    int rc = sqlite3_step(getFile_);
    if (rc == SQLITE_ROW) return readFile(getFile_);
    if (rc != SQLITE_DONE) throw StoreError(std::string("the store cannot be read: ") + sqlite3_errmsg(db_));
    return std::nullopt;
}

std::vector<FileState> Store::files(const std::string &source) {
    settle();
    Use use{listFiles_};
    bind(listFiles_, 1, source);
    std::vector<FileState> out;
    while (sqlite3_step(listFiles_) == SQLITE_ROW) out.push_back(readFile(listFiles_));
    return out;
}

void Store::putFile(const FileState &f) {
    if (!putFile_) throw StoreError("the store " + path_ + " is read-only");
    settle();
    Use use{putFile_};
    bind(putFile_, 1, f.path);
    bind(putFile_, 2, f.source);
    bind(putFile_, 3, f.inode);
    bind(putFile_, 4, f.offset);
    bind(putFile_, 5, f.size);
    bind(putFile_, 6, f.mtime);
    bind(putFile_, 7, f.corrupt);
    bind(putFile_, 8, f.state);
    bind(putFile_, 9, f.head);
    stepWrite(db_, putFile_);
}

bool Store::addEvent(const EventRow &e) {
    if (!addEvent_) throw StoreError("the store " + path_ + " is read-only");
    writeQueued();  // rows keep their order
    queue_->touch(e.session);
    Use use{addEvent_};
    bindEvent(addEvent_, 1, rowKey(e.source, e.kind, e.key), e);
    stepWrite(db_, addEvent_);
    const bool changed = sqlite3_changes(db_) > 0;
    if (changed) ++version_, queue_->oldest = std::min(queue_->oldest, e.ts);
    return changed;
}

bool Store::addTokens(const TokenRow &t) {
    if (!addTokens_) throw StoreError("the store " + path_ + " is read-only");
    writeQueued();
    queue_->touch(t.session);
    const bool changed = upsertTokens(rowKey(t.source, std::string(), t.key), t);
    if (changed) ++version_;
    return changed;
}

bool Store::upsertTokens(std::int64_t kh, const TokenRow &t) {
    // A copy from another session's file moves the row: the session it leaves changed too.
    std::string left;
    {
        Use use{tokenSession_};
        bind(tokenSession_, 1, kh);
        if (sqlite3_step(tokenSession_) == SQLITE_ROW) left = text(tokenSession_, 0);
    }
    Use use{addTokens_};
    bindTokens(addTokens_, 1, kh, t);
    stepWrite(db_, addTokens_);
    if (sqlite3_changes(db_) == 0) return false;
    queue_->oldest = std::min(queue_->oldest, t.ts);
    if (!left.empty() && left != t.session) queue_->touch(left);
    return true;
}

void Store::upsertSession(const SessionRow &s) {
    if (!upsertSession_) throw StoreError("the store " + path_ + " is read-only");
    settle();
    queue_->touch(s.id);
    Use use{upsertSession_};
    bind(upsertSession_, 1, s.id);
    bind(upsertSession_, 2, s.source);
    bind(upsertSession_, 3, s.parent);
    bind(upsertSession_, 4, s.machine);
    bind(upsertSession_, 5, s.cwd);
    bind(upsertSession_, 6, s.title);
    bind(upsertSession_, 7, s.file);
    bind(upsertSession_, 8, s.firstAt);
    bind(upsertSession_, 9, s.lastAt);
    stepWrite(db_, upsertSession_);
    ++version_;
}

void Store::setSessionTitle(const std::string &id, const std::string &title) {
    if (!writable_) throw StoreError("the store " + path_ + " is read-only");
    ++version_;
    settle();
    queue_->touch(id);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db_, "UPDATE sessions SET title=? WHERE id=?", -1, &st, nullptr) != SQLITE_OK)
        throw StoreError(std::string("the store refused writes: ") + sqlite3_errmsg(db_));
    bind(st, 1, title);
    bind(st, 2, id);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw StoreError(std::string("the store refused writes: ") + sqlite3_errmsg(db_));
}

namespace {
// A row of a SELECT of the sessions' columns in their order.
SessionRow sessionRow(sqlite3_stmt *st) {
    return SessionRow{.id = text(st, 0), .source = text(st, 1), .parent = text(st, 2), .machine = text(st, 3),
                      .cwd = text(st, 4), .title = text(st, 5), .file = text(st, 6),
                      .firstAt = sqlite3_column_int64(st, 7), .lastAt = sqlite3_column_int64(st, 8)};
}

// Every row of `sql` (one "?" bound to `since`), each made by `read`.
template <class Row, class Read>
std::vector<Row> selectSince(sqlite3 *db, const char *sql, std::int64_t since, Read read) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        throw StoreError(std::string("the store cannot be read: ") + sqlite3_errmsg(db));
    sqlite3_bind_int64(st, 1, since);
    std::vector<Row> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(read(st));
    sqlite3_finalize(st);
    return out;
}
}  // namespace

std::vector<SessionRow> Store::sessionsActiveSince(std::int64_t since) {
    settle();
    return selectSince<SessionRow>(
        db_,
        "SELECT id, source, parent, machine, cwd, title, file, first_at, last_at FROM sessions "
        "WHERE last_at >= ? ORDER BY first_at, id",
        since, sessionRow);
}

namespace {
constexpr const char *kEventsSince =
    "SELECT source, kind, key, session, ts, flag, detail FROM events WHERE ts >= ? ORDER BY ts, kind, key";
constexpr const char *kTokensSince =
    "SELECT source, key, session, ts, model, input, output, cache_write, cache_read, reasoning, "
    "stop FROM tokens WHERE ts >= ? ORDER BY ts, key";
constexpr const char *kSessionEventsSince =
    "SELECT source, kind, key, session, ts, flag, detail FROM events WHERE session = ?2 AND ts >= ?1 "
    "ORDER BY ts, kind, key";
constexpr const char *kSessionTokensSince =
    "SELECT source, key, session, ts, model, input, output, cache_write, cache_read, reasoning, "
    "stop FROM tokens WHERE session = ?2 AND ts >= ?1 ORDER BY ts, key";

void assignText(std::string &out, sqlite3_stmt *st, int col) {
    const unsigned char *p = sqlite3_column_text(st, col);
    if (p) out.assign(reinterpret_cast<const char *>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
    else out.clear();
}

sqlite3_stmt *prepareSince(sqlite3 *db, const char *sql, std::int64_t since) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        throw StoreError(std::string("the store cannot be read: ") + sqlite3_errmsg(db));
    }
    sqlite3_bind_int64(st, 1, since);
    return st;
}
}  // namespace

RowCursor::~RowCursor() { sqlite3_finalize(st_); }

bool RowCursor::step() {
    if (!st_) return false;
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StoreError(std::string("the store cannot be read: ") + sqlite3_errmsg(sqlite3_db_handle(st_)));
}

bool RowCursor::next(EventRow &row) {
    if (!step()) return false;
    assignText(row.source, st_, 0);
    assignText(row.kind, st_, 1);
    assignText(row.key, st_, 2);
    assignText(row.session, st_, 3);
    row.ts = sqlite3_column_int64(st_, 4);
    row.flag = sqlite3_column_int64(st_, 5);
    assignText(row.detail, st_, 6);
    return true;
}

bool RowCursor::next(TokenRow &row) {
    if (!step()) return false;
    assignText(row.source, st_, 0);
    assignText(row.key, st_, 1);
    assignText(row.session, st_, 2);
    row.ts = sqlite3_column_int64(st_, 3);
    assignText(row.model, st_, 4);
    row.input = sqlite3_column_int64(st_, 5);
    row.output = sqlite3_column_int64(st_, 6);
    row.cacheWrite = sqlite3_column_int64(st_, 7);
    row.cacheRead = sqlite3_column_int64(st_, 8);
    row.reasoning = sqlite3_column_int64(st_, 9);
    assignText(row.stop, st_, 10);
    return true;
}

RowCursor Store::eventCursor(std::int64_t since) {
    writeQueued();
    return RowCursor(prepareSince(db_, kEventsSince, since));
}

RowCursor Store::tokenCursor(std::int64_t since) {
    writeQueued();
    return RowCursor(prepareSince(db_, kTokensSince, since));
}

RowCursor Store::eventCursor(const std::string &session, std::int64_t since) {
    writeQueued();
    RowCursor cursor(prepareSince(db_, kSessionEventsSince, since));
    sqlite3_bind_text(cursor.st_, 2, session.data(), static_cast<int>(session.size()), SQLITE_TRANSIENT);
    return cursor;
}

RowCursor Store::tokenCursor(const std::string &session, std::int64_t since) {
    writeQueued();
    RowCursor cursor(prepareSince(db_, kSessionTokensSince, since));
    sqlite3_bind_text(cursor.st_, 2, session.data(), static_cast<int>(session.size()), SQLITE_TRANSIENT);
    return cursor;
}

std::optional<SessionRow> Store::session(const std::string &id) {
    settle();
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT id, source, parent, machine, cwd, title, file, first_at, last_at FROM sessions WHERE id=?",
                           -1, &st, nullptr) != SQLITE_OK)
        throw StoreError(std::string("the store cannot be read: ") + sqlite3_errmsg(db_));
    bind(st, 1, id);
    std::optional<SessionRow> row;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) row = sessionRow(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw StoreError(std::string("the store cannot be read: ") + sqlite3_errmsg(db_));
    return row;
}

std::vector<EventRow> Store::eventsSince(std::int64_t since) {
    auto cursor = eventCursor(since);
    std::vector<EventRow> out;
    for (EventRow row; cursor.next(row);) out.push_back(row);
    return out;
}

std::vector<TokenRow> Store::tokensSince(std::int64_t since) {
    auto cursor = tokenCursor(since);
    std::vector<TokenRow> out;
    for (TokenRow row; cursor.next(row);) out.push_back(row);
    return out;
}

void Store::releaseMemory() {
    settle();
    sqlite3_db_release_memory(db_);
}

std::int64_t Store::eventCount(const std::string &source) {
    writeQueued();
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT count(*) FROM events WHERE source=?", -1, &st, nullptr);
    bind(st, 1, source);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    return n;
}

std::unordered_set<std::string> Store::takeTouchedSessions() {
    settle();
    queue_->lastTouched = nullptr;
    return std::exchange(queue_->touched, {});
}

std::int64_t Store::takeOldestChange() {
    settle();
    const std::int64_t oldest = queue_->oldest;
    queue_->oldest = INT64_MAX;
    return oldest;
}

std::optional<Store::Coverage> Store::coverage() {
    settle();
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT key, value FROM meta WHERE key IN ('collected_from', 'collected_to')", -1, &st,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return std::nullopt;  // a store of an older schema, opened read-only
    }
    Coverage c;
    int found = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const std::string key = text(st, 0);
        (key == "collected_from" ? c.from : c.to) = sqlite3_column_int64(st, 1);
        ++found;
    }
    sqlite3_finalize(st);
    if (found < 2) return std::nullopt;
    return c;
}

void Store::noteCollected(std::int64_t from, std::int64_t at) {
    if (!writable_) throw StoreError("the store " + path_ + " is read-only");
    auto known = coverage();
    Coverage c{from, at};
    // A collect from `from` has read every file written since then; what an earlier
    // collect reached still counts when the two meet (no gap in between).
    if (known && from <= known->to) c.from = std::min(from, known->from);
    if (known) c.to = std::max(c.to, known->to);
    settle();
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                           -1, &st, nullptr) != SQLITE_OK)
        throw StoreError(std::string("the store refused writes: ") + sqlite3_errmsg(db_));
    for (auto [key, value] : {std::pair<const char *, std::int64_t>{"collected_from", c.from}, {"collected_to", c.to}}) {
        sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, value);
        const int rc = sqlite3_step(st);
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) {
            sqlite3_finalize(st);
            throw StoreError(std::string("the store refused writes: ") + sqlite3_errmsg(db_));
        }
    }
    sqlite3_finalize(st);
}

bool Store::hasReadFiles(const std::string &source) {
    settle();
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT 1 FROM files WHERE source=? AND offset > 0 LIMIT 1", -1, &st, nullptr) !=
        SQLITE_OK)
        throw StoreError(std::string("the store cannot be read: ") + sqlite3_errmsg(db_));
    bind(st, 1, source);
    const bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
}

}  // namespace tarsel::core
