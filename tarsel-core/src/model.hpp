#pragma once
// The observed world at one moment, derived from the store: machines, sessions and
// runs (one agent turn each). Everything the landscape and the readings say comes
// from one Model, built once per collect, so they never disagree.
#include <cstdint>
#include <cstring>
#include <deque>
#include <ostream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "process_sampler.hpp"
#include "store.hpp"

namespace tarsel::core {

struct Machine {
    std::string id;     // "m-" + host name
    std::string name;   // host name
    std::string kind;   // "laptop", "desktop" or "server"
    bool demo = false;
};

struct Tokens {
    std::int64_t input = 0, output = 0, cacheWrite = 0, cacheRead = 0, reasoning = 0;
    std::int64_t total() const {
        return addTokenCounts(addTokenCounts(input, output), addTokenCounts(cacheWrite, cacheRead));
    }
    void add(const Tokens &t) { add(t.input, t.output, t.cacheWrite, t.cacheRead, t.reasoning); }
    void add(const TokenRow &t) { add(t.input, t.output, t.cacheWrite, t.cacheRead, t.reasoning); }
    void add(std::int64_t in, std::int64_t out, std::int64_t write, std::int64_t read, std::int64_t reason) {
        input = addTokenCounts(input, in);
        output = addTokenCounts(output, out);
        cacheWrite = addTokenCounts(cacheWrite, write);
        cacheRead = addTokenCounts(cacheRead, read);
        reasoning = addTokenCounts(reasoning, reason);
    }
};

// A text kept in a TextPool: one pointer, the length kept before the characters.
class PooledText {
public:
    PooledText() = default;
    std::string_view view() const {
        if (!p_) return {};
        std::uint32_t n;
        std::memcpy(&n, p_ - sizeof n, sizeof n);
        return {p_, n};
    }
    operator std::string_view() const { return view(); }
    bool empty() const { return !p_; }
    friend bool operator==(PooledText a, PooledText b) { return a.view() == b.view(); }
    friend bool operator==(PooledText a, std::string_view b) { return a.view() == b; }
    friend auto operator<=>(PooledText a, PooledText b) { return a.view() <=> b.view(); }
    friend std::ostream &operator<<(std::ostream &out, PooledText t) { return out << t.view(); }

private:
    friend class TextPool;
    explicit PooledText(const char *p) : p_(p) {}
    const char *p_ = nullptr;  // null for the empty text
};

// Texts a Model's runs point into: each kept once, in blocks that never move, so a
// day of many runs holds no string of its own per run.
class TextPool {
public:
    PooledText keep(std::string_view text);
    PooledText intern(std::string_view text);  // one copy per distinct text

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0, size_ = 0;
    std::unordered_map<std::string_view, PooledText> interned_;
};

using ModelShare = std::pair<PooledText, std::int64_t>;  // a model and its tokens

// Each run's few model shares, side by side in blocks that never move.
class SharePool {
public:
    std::span<const ModelShare> keep(std::span<const ModelShare> shares);

private:
    std::vector<std::unique_ptr<ModelShare[]>> blocks_;
    std::size_t used_ = 0, size_ = 0;
};

struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Runs are many (one per prompt), so a run is plain numbers and views into its Model's
// TextPool; it is valid as long as its Model (or a copy of it) is.
struct Run {
    PooledText id;        // also its LOG row id, disturbance id and stratum id
    PooledText source;    // "claude", "codex", "demo"
    PooledText session;   // session id
    int machine = 0;       // index into Model::machines
    int turn = 0;          // 1, 2, ... within its session
    int depth = 0;
    std::int64_t startedAt = 0;
    std::int64_t endedAt = 0;       // 0 while it has not ended
    std::int64_t lastActivity = 0;
    std::int64_t statusSince = 0;
    PooledText status;    // "running", "waiting", "failed", "completed", "idle"
    bool stopped = false;  // interrupted by the user
    bool inferred = false; // its start, end or status is inferred, not logged
    bool alive = false;    // its agent's process runs
    Tokens tokens;
    std::span<const ModelShare> modelTokens;  // by model name
    PooledText model;     // the model that did most of the work
    std::int32_t tools = 0, toolErrors = 0, rejected = 0;
    std::int64_t waitedMs = 0;
    PooledText failure;
    std::int64_t durationMs = 0;
    PooledText command;   // the slash command that started it ("/review"), if one did
};

struct Session {
    std::string id, source, parent, cwd, project, title, file;
    int machine = 0;
    int depth = 0;
    std::int64_t firstAt = 0, lastAt = 0;
    bool alive = false;
    std::vector<int> runs;  // indices into Model::runs, in order
    int loaded = -1;        // index into Model::loaded
};

// A transfer between two machines (only the demo knows of any).
struct Coupling {
    std::string id, from, to, fromName, toName;  // from/to are mass ids
    double energy = 0;
};

struct Model {
    std::int64_t now = 0;
    std::int64_t windowStart = 0, windowEnd = 0;
    std::string window;    // "TODAY" or "LAST 72 HOURS"
    std::vector<Machine> machines;
    std::vector<Session> sessions;
    std::deque<Run> runs;           // runs touching the window, by start (a deque: never copied whole to grow)
    std::vector<Coupling> couplings;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runIndex;  // hash of the id, index; by hash
    std::unordered_map<std::string, int, ViewHash, std::equal_to<>> sessionIndex;
    // What the runs' texts and model shares point into; copies of the Model share it.
    struct Storage {
        TextPool text;
        SharePool shares;
    };
    std::shared_ptr<Storage> storage = std::make_shared<Storage>();
    // What a later moment or a few new rows change, for refreshModel() and updateModel():
    // each session whose rows were read (in that order) as the store had it and whether
    // its agent runs, and each session's last turn as its rows left it.
    struct Loaded {
        std::string id, source, parent, machine, cwd, file;
        std::int64_t firstAt = 0, lastAt = 0;
        int kept = -1;  // index into sessions
        bool alive = false;
    };
    struct Tail {
        Run before;
        bool failed = false;
        std::int64_t oldestPending = 0;  // the oldest unanswered tool call, 0 for none
        int loaded = 0;
    };
    std::vector<Loaded> loaded;
    std::vector<Tail> tails;
    std::int64_t heldBack = 0;  // the earliest row dated too far ahead to show yet, 0 for none
    std::int64_t loadFrom = 0;  // rows and sessions before it were not read
    ProcessSnapshot processes;

    const Run *run(std::string_view id) const;
    const Session *session(std::string_view id) const;
};

struct ModelInput {
    std::int64_t now = 0;
    Machine host;
    std::vector<Machine> extraMachines;   // the demo's
    std::vector<Coupling> couplings;
    ProcessSnapshot processes;
    // Set for a Model of past days (the readings over a week and more): every run that
    // started in [since, until), however far from now, under the window "SINCE".
    std::int64_t since = 0, until = 0;
};

// Thresholds of the run states; exposed so tests can name them.
struct RunTiming {
    static constexpr std::int64_t kQuietRunningMs = 2 * 60 * 1000;     // still running without a new line
    static constexpr std::int64_t kAliveRunningMs = 30 * 60 * 1000;    // ... while its agent process runs
    static constexpr std::int64_t kApprovalAfterMs = 10 * 1000;        // a tool call unanswered this long waits on you
    static constexpr std::int64_t kAwayAfterMs = 30 * 60 * 1000;       // a longer pause is the person away, not waited on
    // Rows dated further ahead of the clock are kept in the store but not shown until
    // then (a wrong clock or a damaged line would otherwise stay live for good).
    static constexpr std::int64_t kAheadMs = 5 * 60 * 1000;
};

Model buildModel(Store &store, const ModelInput &input);

// The Model of an unchanged store at the later moment input.now: aliveness, statuses and
// waits judged again in place, as buildModel() would judge them. False, with the Model
// untouched, when the moment changes more than that (another window, a run or session
// entering or leaving it): build it again then.
bool refreshModel(Model &model, const ModelInput &input);

// The Model of the store after a collect that wrote rows of the sessions `touched` only,
// at the later moment input.now: those sessions' runs read again and put in place, the
// rest judged again as refreshModel() does. False when more changed than that (a session
// new to the Model, another window, runs that moved or went): build it again then. The
// Model is left consistent either way, at worst judged again without the new rows.
bool updateModel(Model &model, Store &store, const std::unordered_set<std::string> &touched, const ModelInput &input);

// "tarsel" for "/home/me/src/tarsel".
std::string projectName(const std::string &cwd);

}  // namespace tarsel::core
