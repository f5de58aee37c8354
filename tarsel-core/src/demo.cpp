/*
 * Builds a deterministic simulated working day and writes it into a Store under the source "demo".
 * demoDay fixes the day's start, keeps it in the store and reuses it for eight hours. generateDemo
 * asks planSession for the turns of three sessions per machine and writes each prompt, tool call,
 * answer, failure and token row that is due by now. Seeds come from the day's start and the
 * machine and session indices, so a later call writes the same rows under the same keys and
 * reaches further into the day.
 */
#include "demo.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "clock.hpp"

namespace tarsel::core {

namespace {

// A 64-bit linear congruential generator whose next() returns the state's top 31 bits. Each call
// advances the state, so the order of draws is part of the output: one more draw anywhere changes
// every later value for that seed.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return s >> 33;
    }
    // Inclusive at both ends: range(1, 4) adds 1 to next() % 4, giving 1 to 4.
    std::int64_t range(std::int64_t lo, std::int64_t hi) { return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }
};

constexpr std::int64_t kMin = 60 * 1000;
constexpr std::int64_t kHour = 60 * kMin;
// The day's start is kept beside the files the readers have read, under a name no file has.
constexpr const char *kDayPath = "demo:day";
// No session works longer after the start than this; a demo still running then starts another day.
constexpr std::int64_t kDayAfter = 8 * kHour;
const char *const kProjects[] = {"atlas-api", "billing", "web-console", "ingest", "docs-site", "mobile-app"};
const char *const kModels[] = {"claude-sonnet-4-5", "gpt-5-codex", "claude-opus-4-1"};
const char *const kTools[] = {"Read", "Edit", "Bash", "Grep", "Write"};

struct Day {
    std::int64_t start = 0;
    std::int64_t notBefore = 0;  // where the day before ended: two days never overlap
};

// A kept start T with now at T+9h begins a new day at T+9h with notBefore T+8h and stores it over
// the old record. A missing, unparsable or non-object record counts as no day.
Day demoDay(Store &store, std::int64_t now) {
    Day kept;
    if (auto f = store.file(kDayPath)) {
        try {
            // With exceptions off, bad text parses to a discarded value that fails is_object;
            // value() can still throw on a field of the wrong type, hence the catch.
            auto j = nlohmann::json::parse(f->state, nullptr, false);
            if (j.is_object()) {
                kept.start = j.value("start", std::int64_t{0});
                kept.notBefore = j.value("notBefore", std::int64_t{0});
            }
        } catch (const nlohmann::json::exception &) {
            kept = {};
        }
    }
    if (kept.start > 0 && now >= kept.start && now < kept.start + kDayAfter) return kept;
    Day day{now, 0};
    if (kept.start > 0 && now >= kept.start) day.notBefore = kept.start + kDayAfter;
    FileState f;
    f.path = kDayPath;
    f.source = "demo";
    f.state = nlohmann::json{{"start", day.start}, {"notBefore", day.notBefore}}.dump();
    store.putFile(f);
    return day;
}

struct Turn {
    int index;  // 0 for the turn at the day's start, negative before it
    std::int64_t start, duration;
};

// A session's turns around the day's start: at work then (role 0), just finished, inside
// the calendar day however early it is (1), or resting and back soon (2); hours of work
// before, some after. It depends on the seed alone, never on how far the day has gone.
std::vector<Turn> planSession(std::uint64_t seed, int role, const Day &day) {
    Rng rng{seed};
    // Turns before the anchor may begin no earlier than first, and turns after it no later than
    // last. Both are drawn before anything else, so they are fixed for the seed.
    const std::int64_t first = std::max(day.notBefore, day.start - rng.range(7 * 60, 10 * 60) * kMin);
    const std::int64_t last = day.start + rng.range(5 * 60, 7 * 60) * kMin;
    Turn at{0, 0, 0};
    if (role == 0) {
        const std::int64_t into = rng.range(1, 4) * kMin;
        at = {0, day.start - into, into + rng.range(3, 10) * kMin};
    } else if (role == 1) {
        const std::int64_t sinceMidnight = day.start - localDayStart(day.start);
        // With the start 20 minutes past local midnight, the gap is capped at 5 minutes and the
        // length at 10, so the turn begins at least 5 minutes past midnight.
        const std::int64_t gap = std::min(rng.range(1, 3) * kMin, sinceMidnight / 4);
        const std::int64_t length = std::max<std::int64_t>(1000, std::min(rng.range(2, 8) * kMin, sinceMidnight / 2));
        at = {0, day.start - gap - length, length};
    } else {
        at = {0, day.start + rng.range(2, 20) * kMin, rng.range(2, 14) * kMin};
    }
    // About one pause in ten is a break of 30 to 75 minutes; the others are 1 to 25 minutes.
    auto pause = [&] { return (rng.range(0, 9) == 0 ? rng.range(30, 75) : rng.range(1, 25)) * kMin; };
    std::vector<Turn> before;
    // Gap and length are drawn before the test, so the draw that ends this loop still advances rng
    // and shifts what the forward loop gets.
    for (std::int64_t edge = at.start, i = -1;; --i) {
        const std::int64_t gap = pause(), length = rng.range(2, 14) * kMin;
        if (edge - gap - length < first) break;
        edge -= gap + length;
        before.push_back({static_cast<int>(i), edge, length});
    }
    std::vector<Turn> turns(before.rbegin(), before.rend());
    turns.push_back(at);
    for (std::int64_t edge = at.start + at.duration, i = 1;; ++i) {
        const std::int64_t gap = pause(), length = rng.range(2, 14) * kMin;
        if (edge + gap > last) break;
        turns.push_back({static_cast<int>(i), edge + gap, length});
        edge += gap + length;
    }
    return turns;
}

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
    const Day day = demoDay(store, now);
    const auto machines = demoMachines();
    std::int64_t added = 0;
    for (std::size_t mi = 0; mi < machines.size(); ++mi) {
        for (int si = 0; si < 3; ++si) {
            // A new day gives new seeds and, through the start in the session id, new keys; the
            // same day repeats exactly.
            const std::uint64_t seed =
                static_cast<std::uint64_t>(day.start / 1000) * 131 + mi * 17 + static_cast<std::uint64_t>(si) * 7919;
            const std::string session =
                "demo-" + std::to_string(day.start / 1000) + "-" + std::to_string(mi) + "-" + std::to_string(si);
            // Machine 2's indices 6 to 8 wrap to 0 to 2, reusing machine 0's projects; each
            // machine gets each model once.
            const char *project = kProjects[(mi * 3 + static_cast<std::size_t>(si)) % 6];
            const char *model = kModels[(mi + static_cast<std::size_t>(si)) % 3];
            SessionRow row;
            row.id = session;
            row.source = "demo";
            row.machine = machines[mi].id;
            row.cwd = "/home/demo/src/" + std::string(project);
            row.file = "";
            for (const Turn &turn : planSession(seed, si, day)) {
                if (turn.start > now) break;
                // Each turn's details from a seed of its own, whichever turns were written before.
                Rng rng{seed ^ (static_cast<std::uint64_t>(turn.index + 1000) * 0x9e3779b97f4a7c15ull)};
                // Draws come in a fixed order: fails, tool count, two per tool reached, then the
                // token counts, which are drawn only after every tool is reached. So a finished
                // turn's numbers are the same on every call.
                const bool fails = rng.range(0, 11) == 0;
                const std::int64_t tools = rng.range(1, 12);
                const std::string key = session + "-" + std::to_string(turn.index);
                if (row.firstAt == 0) row.firstAt = turn.start;
                if (store.addEvent({"demo", "prompt", key, session, turn.start, 0, ""})) ++added;
                for (std::int64_t k = 0; k < tools; ++k) {
                    // A 6-minute turn with 2 tools calls them at 2 and 4 minutes. Each answer is
                    // capped at half a slot, here 1 minute, so it comes before the next call.
                    const std::int64_t at = turn.start + (k + 1) * turn.duration / (tools + 1);
                    // Most tools answer in seconds; now and then one waits on the person's approval.
                    const std::int64_t answered =
                        at + std::min(turn.duration / (tools + 1) / 2,
                                      rng.range(0, 7) == 0 ? rng.range(40, 120) * 1000 : rng.range(1, 8) * 1000);
                    if (at > now) break;
                    if (store.addEvent({"demo", "tool_use", key + "-t" + std::to_string(k), session, at, 0,
                                        kTools[static_cast<std::size_t>(k) % 5]}))
                        ++added;
                    // A call not yet answered by now is written alone; a later run adds its result
                    // under the same key.
                    if (answered <= now &&
                        store.addEvent({"demo", "tool_result", key + "-t" + std::to_string(k), session, answered, 0, ""}))
                        ++added;
                }
                const std::int64_t end = turn.start + turn.duration;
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
            }
            // A session with no turn begun by now is not written.
            if (row.firstAt != 0) store.upsertSession(row);
        }
    }
    return added;
}

}  // namespace tarsel::core
