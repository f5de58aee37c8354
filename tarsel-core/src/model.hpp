#pragma once
// The observed world at one moment, derived from the store: machines, sessions and
// runs (one agent turn each). Everything the landscape and the readings say comes
// from one Model, built once per collect, so they never disagree.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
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
    std::int64_t total() const { return input + output + cacheWrite + cacheRead; }
    void add(const TokenRow &t) {
        input += t.input;
        output += t.output;
        cacheWrite += t.cacheWrite;
        cacheRead += t.cacheRead;
        reasoning += t.reasoning;
    }
};

struct Run {
    std::string id;        // also its LOG row id, disturbance id and stratum id
    std::string source;    // "claude", "codex", "demo"
    std::string session;   // session id
    int machine = 0;       // index into Model::machines
    int turn = 0;          // 1, 2, ... within its session
    int depth = 0;
    std::int64_t startedAt = 0;
    std::int64_t endedAt = 0;       // 0 while it has not ended
    std::int64_t lastActivity = 0;
    std::int64_t statusSince = 0;
    std::string status;    // "running", "waiting", "failed", "completed", "idle"
    bool stopped = false;  // interrupted by the user
    bool inferred = false; // its start, end or status is inferred, not logged
    bool alive = false;    // its agent's process runs
    Tokens tokens;
    std::map<std::string, std::int64_t> modelTokens;
    std::string model;     // the model that did most of the work
    std::int64_t tools = 0, toolErrors = 0, rejected = 0;
    std::int64_t waitedMs = 0;
    std::string failure;
    std::int64_t durationMs = 0;
};

struct Session {
    std::string id, source, parent, cwd, project, title, file;
    int machine = 0;
    int depth = 0;
    std::int64_t firstAt = 0, lastAt = 0;
    bool alive = false;
    std::vector<int> runs;  // indices into Model::runs, in order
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
    std::vector<Run> runs;          // runs touching the window, by start
    std::vector<Coupling> couplings;
    std::unordered_map<std::string, int> runIndex, sessionIndex;
    ProcessSnapshot processes;

    const Run *run(const std::string &id) const;
    const Session *session(const std::string &id) const;
};

struct ModelInput {
    std::int64_t now = 0;
    Machine host;
    std::vector<Machine> extraMachines;   // the demo's
    std::vector<Coupling> couplings;
    ProcessSnapshot processes;
};

// Thresholds of the run states; exposed so tests can name them.
struct RunTiming {
    static constexpr std::int64_t kQuietRunningMs = 2 * 60 * 1000;     // still running without a new line
    static constexpr std::int64_t kAliveRunningMs = 30 * 60 * 1000;    // ... while its agent process runs
    static constexpr std::int64_t kApprovalAfterMs = 10 * 1000;        // a tool call unanswered this long waits on you
    static constexpr std::int64_t kAwayAfterMs = 30 * 60 * 1000;       // a longer pause is the person away, not waited on
};

Model buildModel(Store &store, const ModelInput &input);

// "tarsel" for "/home/me/src/tarsel".
std::string projectName(const std::string &cwd);

}  // namespace tarsel::core
