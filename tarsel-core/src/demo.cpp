#include "demo.hpp"

#include <algorithm>

#include "clock.hpp"

namespace tarsel::core {

namespace {

struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return s >> 33;
    }
    std::int64_t range(std::int64_t lo, std::int64_t hi) { return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }
};

constexpr std::int64_t kMin = 60 * 1000;
const char *const kProjects[] = {"atlas-api", "billing", "web-console", "ingest", "docs-site", "mobile-app"};
const char *const kModels[] = {"claude-sonnet-4-5", "gpt-5-codex", "claude-opus-4-1"};
const char *const kTools[] = {"Read", "Edit", "Bash", "Grep", "Write"};

}  // namespace

std::vector<Machine> demoMachines() {
    return {{"m-demo-studio", "studio", "desktop", true},
            {"m-demo-laptop", "travel-laptop", "laptop", true},
            {"m-demo-build", "build-server", "server", true}};
}

std::vector<Coupling> demoCouplings(std::int64_t) {
    return {{"demo-sync", "m-demo-laptop", "m-demo-build", "travel-laptop", "build-server", 0.6}};
}

std::int64_t generateDemo(Store &store, std::int64_t now) {
    const std::int64_t day = localDayStart(now);
    const auto machines = demoMachines();
    std::int64_t added = 0;
    for (std::size_t mi = 0; mi < machines.size(); ++mi) {
        for (int si = 0; si < 3; ++si) {
            Rng rng{static_cast<std::uint64_t>(day / 1000) * 131 + mi * 17 + static_cast<std::uint64_t>(si) * 7919};
            const std::string session = "demo-" + std::to_string(day / 1000) + "-" + std::to_string(mi) + "-" + std::to_string(si);
            const char *project = kProjects[(mi * 3 + static_cast<std::size_t>(si)) % 6];
            const std::string source = mi == 2 ? "codex" : "claude";
            const char *model = kModels[(mi + static_cast<std::size_t>(si)) % 3];
            std::int64_t t = day + 8 * 3600 * 1000 + rng.range(0, 90) * kMin;
            SessionRow row;
            row.id = session;
            row.source = "demo";
            row.machine = machines[mi].id;
            row.cwd = "/home/demo/src/" + std::string(project);
            row.file = "";
            row.firstAt = t;
            row.lastAt = t;
            bool any = false;
            for (int turn = 0; turn < 40 && t <= now; ++turn) {
                const std::int64_t duration = rng.range(2, 14) * kMin;
                const bool fails = rng.range(0, 11) == 0;
                const std::int64_t tools = rng.range(1, 12);
                const std::string key = session + "-" + std::to_string(turn);
                any = true;
                if (store.addEvent({"demo", "prompt", key, session, t, 0, ""})) ++added;
                for (std::int64_t k = 0; k < tools; ++k) {
                    const std::int64_t at = t + (k + 1) * duration / (tools + 1);
                    if (at > now) break;
                    if (store.addEvent({"demo", "tool_use", key + "-t" + std::to_string(k), session, at, 0,
                                        kTools[static_cast<std::size_t>(k) % 5]}))
                        ++added;
                    if (store.addEvent({"demo", "tool_result", key + "-t" + std::to_string(k), session, at, 0, ""}))
                        ++added;
                }
                const std::int64_t end = t + duration;
                row.lastAt = std::min(now, end);
                if (end > now) break;  // still running: its end is still to come
                if (fails) {
                    if (store.addEvent({"demo", "fail", key, session, end, 0, "API Error: 529 overloaded"})) ++added;
                } else {
                    TokenRow tok;
                    tok.source = "demo";
                    tok.key = key;
                    tok.session = session;
                    tok.ts = end;
                    tok.model = model;
                    tok.input = rng.range(200, 4000);
                    tok.output = rng.range(500, 9000);
                    tok.cacheRead = rng.range(10000, 90000);
                    tok.cacheWrite = rng.range(0, 8000);
                    tok.stop = "end_turn";
                    if (store.addTokens(tok)) ++added;
                }
                t = end + rng.range(1, 25) * kMin;
            }
            (void)source;
            if (any) store.upsertSession(row);
        }
    }
    return added;
}

}  // namespace tarsel::core
