// Runs, their states and the landscape drawn from them.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "TestSupport.hpp"
#include "activity.hpp"
#include "clock.hpp"
#include "landscape.hpp"
#include "model.hpp"
#include "readings.hpp"
#include "records/Records.hpp"
#include "store.hpp"

using namespace tarsel::core;
using coretest::TempDir;

namespace {

// Durations in milliseconds, the unit of every timestamp the store and the Model use.
constexpr std::int64_t kSec = 1000, kMin = 60 * kSec;

// Each test gets a fresh store in its own temp dir, already begun, and the real wall-clock time as
// `now`. Rows are dated relative to that `now`, so tests that need everything inside today's local
// day skip when the clock is too close to midnight.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        now = coretest::nowMs();
        store = std::make_unique<Store>(dir / "events.db");
        store->begin();
    }
    // Source and machine are fixed at "claude" and "m-host". The log path becomes
    // "/logs/<id>.jsonl", which inspect later returns as the place to reveal. `parent` links a
    // subagent's session to the session it ran under.
    void session(const std::string &id, const std::string &cwd, std::int64_t first, std::int64_t last,
                 const std::string &parent = "") {
        store->upsertSession({id, "claude", parent, "m-host", cwd, "", "/logs/" + id + ".jsonl", first, last});
    }
    // `flag` marks a tool result as an error, which counts toward toolErrors. `detail` carries
    // text such as a failure's message.
    void event(const std::string &kind, const std::string &key, const std::string &s, std::int64_t ts,
               std::int64_t flag = 0, const std::string &detail = "") {
        store->addEvent({"claude", kind, key, s, ts, flag, detail});
    }
    // Each response counts input 5, cache read 100 and the given output, so a run holding just one
    // default row totals 5 + 10 + 100 = 115. `stop` is the response's stop reason: end_turn, or
    // tool_use when the model called a tool.
    void tokens(const std::string &key, const std::string &s, std::int64_t ts, const std::string &stop,
                std::int64_t output = 10) {
        TokenRow t;
        t.source = "claude";
        t.key = key;
        t.session = s;
        t.ts = ts;
        t.model = "claude-sonnet-4-5";
        t.input = 5;
        t.output = output;
        t.cacheRead = 100;
        t.stop = stop;
        store->addTokens(t);
    }
    // Builds the inputs that do not come from the store: the clock, the local host as a laptop,
    // and a process snapshot taken at the same time.
    static ModelInput inputAt(std::int64_t at, std::vector<AgentProcess> agents = {}) {
        ModelInput in;
        in.now = at;
        in.host = {"m-host", "host", "laptop", false};
        in.processes.at = at;
        in.processes.agents = std::move(agents);
        return in;
    }
    Model build(std::int64_t at, std::vector<AgentProcess> agents = {}) {
        return buildModel(*store, inputAt(at, std::move(agents)));
    }
    // What the app reads of a Model: its LOG, TODAY and landscape.
    static std::string bodies(const Model &m) {
        // Comparing these strings compares all three readings at once; the update and refresh
        // tests use this to match a Model against a fresh build.
        return tarsel::encodeRecord(logReading(m)) + tarsel::encodeRecord(todayReading(m)) + buildLandscape(m).dump();
    }
    TempDir dir;
    std::int64_t now = 0;
    std::unique_ptr<Store> store;
};

TEST_F(ModelTest, ARunsStateFollowsItsLogAndItsAgentProcess) {
    // Each case is one run: a prompt 20 minutes ago and a last response `lastAgo` before now. Read
    // together, a run quiet for ten minutes is idle unless an agent lives, and an unanswered call
    // is waiting with a live agent but running without one. An end_turn response is completed even
    // while its agent lives.
    struct Case {
        const char *name;
        std::int64_t lastAgo;      // the run's last line, this long before now
        bool pendingTool;          // its last tool call has no result
        bool alive;                // an agent process runs in its directory
        bool ended;
        const char *status;
    } cases[] = {
        {"fresh output", 30 * kSec, false, false, false, "running"},
        {"quiet, agent alive", 10 * kMin, false, true, false, "running"},
        {"quiet, no agent", 10 * kMin, false, false, false, "idle"},
        {"unanswered tool call, agent alive", 40 * kSec, true, true, false, "waiting"},
        {"unanswered tool call, no agent", 40 * kSec, true, false, false, "running"},
        {"ended", 30 * kSec, false, true, true, "completed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Replacing the store for each case keeps the runs of earlier cases out of this case's
        // Model.
        TempDir fresh;
        store = std::make_unique<Store>(fresh / "events.db");
        store->begin();
        const std::int64_t start = now - 20 * kMin, last = now - c.lastAgo;
        session("s", "/w/p", start, last);
        event("prompt", "p1", "s", start);
        if (c.pendingTool) event("tool_use", "t1", "s", last);
        tokens("m1", "s", last, c.ended ? "end_turn" : "tool_use");
        std::vector<AgentProcess> agents;
        // The agent's working directory is the session's cwd, /w/p, which is how the run is tied
        // to a live process.
        if (c.alive) agents.push_back({42, 1, "claude", "/w/p", start, 100});
        Model m = build(now, agents);
        ASSERT_EQ(m.runs.size(), 1u);
        EXPECT_EQ(m.runs[0].status, c.status);
        EXPECT_EQ(m.runs[0].alive, c.alive);
    }
}

TEST_F(ModelTest, TurnsEndWithTheNextPromptAndTheGapIsTimeWaitingOnYou) {
    // p1's last response ends its turn at t0 + 60 s, giving a 60 s duration and 3 minutes of
    // waiting until p2. p2 ends at t0 + 6 min, which is now − 24 min, leaving 14 minutes until p3
    // at now − 10 min. The fail row after p3 makes that run failed, with the row's detail as its
    // failure.
    const std::int64_t t0 = now - 30 * kMin;
    session("s", "/w/p", t0, now - 5 * kMin);
    event("prompt", "p1", "s", t0);
    event("tool_use", "t1", "s", t0 + 10 * kSec);
    event("tool_result", "t1", "s", t0 + 20 * kSec, 1);
    tokens("m1", "s", t0 + 60 * kSec, "end_turn", 50);
    event("prompt", "p2", "s", t0 + 4 * kMin);  // 3 minutes after the end of the first turn
    tokens("m2", "s", t0 + 5 * kMin, "tool_use");
    tokens("m2b", "s", t0 + 6 * kMin, "end_turn");
    event("prompt", "p3", "s", now - 10 * kMin);  // 14 minutes later: all of it waited
    event("fail", "f1", "s", now - 9 * kMin, 0, "API Error: 529");
    Model m = build(now);
    ASSERT_EQ(m.runs.size(), 3u);
    const tarsel::core::Run &a = m.runs[0], &b = m.runs[1], &c = m.runs[2];
    EXPECT_EQ(a.id, "claude:p1");
    EXPECT_EQ(a.status, "completed");
    EXPECT_EQ(a.waitedMs, 3 * kMin);
    EXPECT_EQ(a.tools, 1);
    EXPECT_EQ(a.toolErrors, 1);
    EXPECT_EQ(a.durationMs, 60 * kSec);
    // Input 5, output 50 and cache read 100 from the run's one response.
    EXPECT_EQ(a.tokens.total(), 5 + 50 + 100);
    EXPECT_EQ(b.status, "completed");
    EXPECT_EQ(b.waitedMs, 14 * kMin);
    EXPECT_EQ(c.status, "failed");
    EXPECT_EQ(c.failure, "API Error: 529");
    // The window is TODAY only when the runs began today; close to midnight, t0 can fall on the
    // previous day.
    if (t0 >= localDayStart(now)) {
        EXPECT_EQ(m.window, "TODAY");
    }

    // Only p3 is listed among the failures; the measures come in a fixed order, with 24 hourly
    // slots.
    auto today = todayReading(m);
    ASSERT_EQ(today.failures.size(), 1u);
    EXPECT_EQ(today.failures[0].id, "claude:p3");
    std::vector<std::string> keys;
    for (auto &x : today.measures) keys.push_back(x.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"RUNS", "TIME IN FLIGHT", "TOKENS", "TOOL CALLS", "WAITING ON YOU"}));
    EXPECT_EQ(today.hours.size(), 24u);
    ASSERT_FALSE(today.groups.empty());
    EXPECT_EQ(today.groups[0].title, "BY MODEL");
}

TEST_F(ModelTest, APauseLongerThanHalfAnHourIsAwayNotWaiting) {
    // The gaps here run far past half an hour, so each wait counts as kAwayAfterMs and not as the
    // whole gap.
    const std::int64_t t0 = now - 3 * 3600 * kSec;
    session("s", "/w/p", t0, now - kMin);
    event("prompt", "p1", "s", t0);
    tokens("m1", "s", t0 + kMin, "end_turn");
    event("prompt", "p2", "s", t0 + 2 * 3600 * kSec);  // two hours later
    tokens("m2", "s", now - 2 * 3600 * kSec + kMin, "tool_use");
    event("prompt", "p3", "s", now - kMin);             // closes p2 without a normal end
    Model m = build(now);
    ASSERT_EQ(m.runs.size(), 3u);
    EXPECT_EQ(m.runs[0].waitedMs, RunTiming::kAwayAfterMs);
    EXPECT_TRUE(m.runs[1].inferred);  // its end is its last line, inferred
    EXPECT_EQ(m.runs[1].waitedMs, RunTiming::kAwayAfterMs);
}

TEST_F(ModelTest, TheWindowWidensToThreeDaysWhenNothingRanToday) {
    // Thirty minutes before local midnight, so nothing falls in today's window and the Model falls
    // back to the last 72 hours.
    const std::int64_t old = localDayStart(now) - 30 * kMin;  // yesterday evening
    session("s", "/w/p", old, old + kMin);
    event("prompt", "p1", "s", old);
    tokens("m1", "s", old + kMin, "end_turn");
    Model m = build(now);
    EXPECT_EQ(m.window, "LAST 72 HOURS");
    ASSERT_EQ(m.runs.size(), 1u);
    auto log = logReading(m);
    EXPECT_EQ(log.window, "LAST 72 HOURS");
    ASSERT_EQ(log.rows.size(), 1u);
    EXPECT_FALSE(log.rows[0].inField);  // long over: a stratum only
    // inspect finds the run as a stratum and not as a disturbance, which agrees with its log row.
    EXPECT_TRUE(inspect(m, "stratum", "claude:p1"));
    EXPECT_FALSE(inspect(m, "disturbance", "claude:p1"));
}

TEST_F(ModelTest, TheLandscapeHoldsStillWhileNothingNewIsObserved) {
    // Builds five seconds apart with nothing written in between must give the same landscape,
    // apart from its time field.
    const std::int64_t t0 = now - 3 * kMin;
    session("s", "/w/p", t0, now - 20 * kSec);
    session("s/sub", "/w/p", t0 + kSec, t0 + 2 * kSec, "s");
    session("idle", "/w/q", t0, t0);
    event("prompt", "p1", "s", t0);
    event("tool_use", "t1", "s", now - 20 * kSec);
    event("prompt", "q1", "s/sub", t0 + kSec);
    tokens("m-sub", "s/sub", t0 + 2 * kSec, "end_turn");
    std::vector<AgentProcess> agents{{7, 1, "claude", "/w/p", t0, 1}};
    Model a = build(now, agents), b = build(now + 5 * kSec, agents);
    auto da = buildLandscape(a), db = buildLandscape(b);
    EXPECT_NE(da["time"], db["time"]);
    da.erase("time");
    db.erase("time");
    EXPECT_EQ(da, db);
    ASSERT_EQ(da["disturbances"].size(), 2u);
    // The first mass takes its kind from the host given in inputAt, a laptop.
    EXPECT_EQ(da["masses"][0]["kind"], "laptop");
    // The subagent's plinth sits under its parent; the session where nothing ran is empty.
    bool sawSub = false, sawEmpty = false;
    for (auto &p : da["plinths"]) {
        if (p["id"] == "s/sub") sawSub = p["parentId"] == "s";
        if (p["id"] == "idle") sawEmpty = p["empty"] == true;
    }
    EXPECT_TRUE(sawSub);
    EXPECT_TRUE(sawEmpty);
    auto log = logReading(a);
    // Every run here is still in the field as a disturbance.
    for (auto &row : log.rows) EXPECT_EQ(row.inField, std::optional<std::string>("disturbance")) << row.id;
    auto ins = inspect(a, "disturbance", "claude:p1");
    ASSERT_TRUE(ins);
    // The place to reveal is the session's log path, set by the session helper.
    EXPECT_EQ(ins->reveal, std::optional<std::string>("/logs/s.jsonl"));
    bool namesSessionAndMachine = false;
    for (auto &g : ins->groups)
        for (auto &r : g.rows) namesSessionAndMachine |= r.key == "MACHINE" && r.value == "host";
    EXPECT_TRUE(namesSessionAndMachine);
    EXPECT_TRUE(inspect(a, "mass", "m-host"));
    EXPECT_FALSE(inspect(a, "mass", "nope"));
    EXPECT_FALSE(inspect(a, "plinth", "s"));
}

TEST_F(ModelTest, InterleavedSessionsKeepTheirOwnTurnsAndAPromptOpensBeforeItsInstantsOtherRows) {
    // Sessions a and b interleave. q1's response at t0 + 3 s falls between a's rows but counts
    // only for q1, and a's tool call at t0 + 2 s counts for p1. p1 ends at t0 + 4 s, leaving 6 s
    // of waiting until p2 at t0 + 10 s.
    const std::int64_t t0 = now - 10 * kMin;
    session("a", "/w/a", t0, t0 + 10 * kSec);
    session("b", "/w/b", t0 + kSec, t0 + 3 * kSec);
    event("prompt", "p1", "a", t0);
    event("prompt", "q1", "b", t0 + kSec);
    event("tool_use", "t1", "a", t0 + 2 * kSec);
    tokens("mb", "b", t0 + 3 * kSec, "end_turn", 1000);
    tokens("ma", "a", t0 + 4 * kSec, "end_turn");
    // At one instant: the interrupt and the tokens belong to the prompt of that instant.
    event("interrupt", "i2", "a", t0 + 10 * kSec);
    tokens("ma2", "a", t0 + 10 * kSec, "tool_use", 7);
    // The prompt is written last but comes first among the rows of its instant. So the interrupt
    // marks p2 as stopped, and ma2's 7 output tokens give p2 a total of 5 + 7 + 100.
    event("prompt", "p2", "a", t0 + 10 * kSec);
    Model m = build(now);
    ASSERT_EQ(m.runs.size(), 3u);
    const tarsel::core::Run &p1 = m.runs[0], &q1 = m.runs[1], &p2 = m.runs[2];
    EXPECT_EQ(p1.id, "claude:p1");
    EXPECT_EQ(q1.id, "claude:q1");
    EXPECT_EQ(p2.id, "claude:p2");
    EXPECT_EQ(p1.tools, 1);
    EXPECT_EQ(p1.tokens.total(), 5 + 10 + 100);
    EXPECT_EQ(q1.tokens.total(), 5 + 1000 + 100);
    // Turns are numbered within each session: q1 is b's first and p2 is a's second.
    EXPECT_EQ(q1.turn, 1);
    EXPECT_EQ(p2.turn, 2);
    EXPECT_EQ(p1.waitedMs, 6 * kSec);
    EXPECT_TRUE(p2.stopped);
    EXPECT_EQ(p2.tokens.total(), 5 + 7 + 100);
    ASSERT_EQ(p1.modelTokens.size(), 1u);
    EXPECT_EQ(p1.modelTokens[0].first, "claude-sonnet-4-5");
    EXPECT_EQ(p1.model, "claude-sonnet-4-5");
    // A copy of the Model stays valid after the original is gone.
    std::optional<Model> copy;
    {
        // The original is destroyed at the brace, so lookups on the copy must not depend on it.
        Model original = build(now);
        copy = original;
    }
    ASSERT_TRUE(copy->run("claude:q1"));
    EXPECT_EQ(copy->run("claude:q1")->session, "b");
    EXPECT_FALSE(copy->run("claude:nothing"));
}

TEST_F(ModelTest, ARefreshedModelIsTheModelBuiltAtThatMoment) {
    // base is 15 minutes before now and must fall today. The first build is at t0, 5 minutes
    // before now.
    const std::int64_t t0 = now - 5 * kMin, base = t0 - 10 * kMin;
    if (base < localDayStart(now)) GTEST_SKIP() << "too close to midnight";
    // Completed, its agent still there: the wait for the next prompt grows.
    session("s", "/w/s", base, base + kMin);
    event("prompt", "p1", "s", base);
    tokens("m1", "s", base + kMin, "end_turn");
    // Waiting on an unanswered tool call, then the agent goes away: idle.
    session("q", "/w/q", t0 - 30 * kSec, t0 - 20 * kSec);
    event("prompt", "q1", "q", t0 - 30 * kSec);
    event("tool_use", "tq", "q", t0 - 20 * kSec);
    // Running without an agent, then quiet too long: idle.
    session("r", "/w/r", t0 - 30 * kSec, t0 - 30 * kSec);
    event("prompt", "r1", "r", t0 - 30 * kSec);
    tokens("m2", "r", t0 - 30 * kSec, "tool_use");
    const std::vector<AgentProcess> before{{1, 1, "claude", "/w/s", base, 1}, {2, 1, "claude", "/w/q", base, 1}};
    const std::vector<AgentProcess> after{{1, 1, "claude", "/w/s", base, 1}};
    // At t0, q's tool call has gone 20 s unanswered with its agent alive, so it is waiting. r's
    // tool_use response is 30 s old, so it is running.
    Model m = buildModel(*store, inputAt(t0, before));
    ASSERT_EQ(m.runs.size(), 3u);
    EXPECT_EQ(m.run("claude:q1")->status, "waiting");
    EXPECT_EQ(m.run("claude:r1")->status, "running");
    // Five minutes later q's agent is gone, and r has been quiet for 5.5 minutes with no agent, so
    // both are idle. The refreshed Model reads exactly like one built now.
    ASSERT_TRUE(refreshModel(m, inputAt(now, after)));
    EXPECT_EQ(m.run("claude:q1")->status, "idle");
    EXPECT_EQ(m.run("claude:r1")->status, "idle");
    EXPECT_EQ(bodies(m), bodies(build(now, after)));

    // Another day is another window: the Model stays as it was and is built anew.
    const std::string kept = bodies(m);
    // A clock 36 hours after today's start lies on another day. refreshModel declines with false
    // and leaves the Model unchanged, so the caller must build a new one.
    EXPECT_FALSE(refreshModel(m, inputAt(localDayStart(now) + 36 * 3600 * kSec, after)));
    EXPECT_EQ(bodies(m), kept);
}

TEST_F(ModelTest, AModelUpdatedWithTheSessionsACollectWroteIsTheModelBuiltAnew) {
    // Session a has an open turn, a2, whose last response called a tool. b has a finished turn. c,
    // a subagent of a, has an unanswered prompt. Only a has a live agent.
    const std::int64_t base = now - 60 * kMin, t0 = base + 35 * kMin;
    if (base < localDayStart(now)) GTEST_SKIP() << "too close to midnight";
    session("a", "/w/a", base, base + 31 * kMin);
    event("prompt", "a1", "a", base);
    tokens("ma1", "a", base + kMin, "end_turn");
    event("prompt", "a2", "a", base + 30 * kMin);
    tokens("ma2", "a", base + 31 * kMin, "tool_use");
    session("b", "/w/b", base + 10 * kMin, base + 11 * kMin);
    event("prompt", "b1", "b", base + 10 * kMin);
    tokens("mb1", "b", base + 11 * kMin, "end_turn");
    session("c", "/w/a/sub", base + 20 * kMin, base + 20 * kMin, "a");
    event("prompt", "c1", "c", base + 20 * kMin);
    const std::vector<AgentProcess> agents{{1, 1, "claude", "/w/a", base, 1}};
    // Runs found by id, and each session's runs, as a fresh build has them.
    auto structure = [](const Model &m) {
        std::string out;
        for (const auto &r : m.runs) out += m.run(r.id) == &r ? "" : "lost " + std::string(r.id) + " ";
        for (const auto &s : m.sessions) {
            out += s.id + ":";
            for (int i : s.runs) out += std::string(m.runs[static_cast<std::size_t>(i)].id) + ",";
            out += s.title + ";";
        }
        return out;
    };
    Model m = buildModel(*store, inputAt(t0, agents));
    (void)store->takeTouchedSessions();

    struct Step {
        const char *name;
        std::function<void()> write;
        // inPlace is the result expected from updateModel. Only the step adding a session the
        // Model has never seen expects false.
        bool inPlace;
    } steps[] = {
        {"the open turn's response grows and calls a tool",
         [&] {
             tokens("ma2", "a", base + 31 * kMin, "tool_use", 500);
             event("tool_use", "ta", "a", base + 32 * kMin);
         },
         true},
        {"a new turn, and one of the subagent's",
         [&] {
             session("a", "/w/a", base, base + 37 * kMin);
             event("prompt", "a3", "a", base + 36 * kMin);
             tokens("ma3", "a", base + 37 * kMin, "end_turn");
             session("c", "/w/a/sub", base + 20 * kMin, base + 36 * kMin, "a");
             event("prompt", "c2", "c", base + 36 * kMin);
         },
         true},
        {"a title", [&] { store->setSessionTitle("a", "Fix the build"); }, true},
        {"a response copied into another session moves there",
         [&] { tokens("mb1", "a", base + 37 * kMin, "end_turn", 900); }, true},
        {"a turn that started before other sessions' latest runs",
         [&] {
             session("b", "/w/b", base + 10 * kMin, base + 25 * kMin);
             event("prompt", "b2", "b", base + 25 * kMin);
         },
         true},
        {"a row dated ahead of the clock", [&] { event("tool_use", "tf", "a", now + 20 * kMin); }, true},
        {"a session new to the Model",
         [&] {
             session("d", "/w/d", base + 38 * kMin, base + 38 * kMin);
             event("prompt", "d1", "d", base + 38 * kMin);
         },
         false},
    };
    // Each step moves the clock on a minute. When the update works in place, the Model is compared
    // with one built from scratch at the same time.
    std::int64_t at = t0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        step.write();
        at += kMin;
        const bool updated = updateModel(m, *store, store->takeTouchedSessions(), inputAt(at, agents));
        EXPECT_EQ(updated, step.inPlace);
        // After a declined update, m is carried on unchanged to the next step.
        if (!updated) continue;
        const Model fresh = buildModel(*store, inputAt(at, agents));
        EXPECT_EQ(bodies(m), bodies(fresh));
        EXPECT_EQ(structure(m), structure(fresh));
    }
    EXPECT_EQ(m.session("a")->title, "Fix the build");
    // mb1 was rewritten under session a, so b1 no longer holds any tokens.
    EXPECT_EQ(m.run("claude:b1")->tokens.total(), 0) << "the moved response still counts where it was";
}

TEST_F(ModelTest, TodaysHoursCountEveryRunThatReachesThem) {
    // The long run covers 01:30–03:15, giving 30, 60 and 15 minutes of compute to hours 1, 2 and
    // 3. A run counts in the hour it starts, and the zero-length run at 02:10 meets the long one,
    // so hour 2 has one run and a peak of 2. Hour 2 also has the most compute and is named the
    // busiest.
    const std::int64_t day = localDayStart(now), kHour = 60 * kMin;
    // Before 04:00 local time, hours 1 to 3 would still lie partly in the future.
    if (now < day + 4 * kHour) GTEST_SKIP() << "too early in the day";
    // A long run from 01:30 to 03:15, and one of no length at 02:10 in another session.
    session("long", "/w/a", day + 90 * kMin, day + 195 * kMin);
    event("prompt", "p1", "long", day + 90 * kMin);
    tokens("m1", "long", day + 195 * kMin, "end_turn");
    session("short", "/w/b", day + 130 * kMin, day + 130 * kMin);
    event("prompt", "q1", "short", day + 130 * kMin);
    event("end", "q1", "short", day + 130 * kMin);
    auto today = todayReading(build(now));
    ASSERT_EQ(today.hours.size(), 24u);
    const auto &h = today.hours;
    EXPECT_EQ(h[0].computeMs, 0);
    EXPECT_EQ(h[1].computeMs, 30 * kMin);
    EXPECT_EQ(h[2].computeMs, 60 * kMin);
    EXPECT_EQ(h[3].computeMs, 15 * kMin);
    EXPECT_EQ(h[4].computeMs, 0);
    EXPECT_EQ(h[1].runs, 1);
    EXPECT_EQ(h[2].runs, 1);
    EXPECT_EQ(h[3].runs, 0);
    EXPECT_EQ(h[2].peak, 2);
    EXPECT_EQ(h[3].peak, 1);
    EXPECT_EQ(today.busiest, std::optional<std::string>("02:00–03:00"));
}

TEST_F(ModelTest, TodaysPeakCountsRunsThatMeetAtAnInstant) {
    // a gives hour 0 ten minutes, and a and b together give hour 1 twenty plus twenty minutes.
    // Touching at 01:20 is enough for a peak of 2. c has no length, so hour 2 has a run starting
    // and a peak of 1 but no compute.
    const std::int64_t day = localDayStart(now), kHour = 60 * kMin;
    if (now < day + 3 * kHour) GTEST_SKIP() << "too early in the day";
    // 00:50–01:20, then 01:20–01:40 in another session, and one of no length at 02:00 sharp.
    session("a", "/w/a", day + 50 * kMin, day + 80 * kMin);
    event("prompt", "a1", "a", day + 50 * kMin);
    tokens("ma", "a", day + 80 * kMin, "end_turn");
    session("b", "/w/b", day + 80 * kMin, day + 100 * kMin);
    event("prompt", "b1", "b", day + 80 * kMin);
    tokens("mb", "b", day + 100 * kMin, "end_turn");
    session("c", "/w/c", day + 120 * kMin, day + 120 * kMin);
    event("prompt", "c1", "c", day + 120 * kMin);
    event("end", "c1", "c", day + 120 * kMin);
    const auto hours = todayReading(build(now)).hours;
    ASSERT_EQ(hours.size(), 24u);
    struct Want {
        double computeMs;
        std::int64_t runs, peak;
    } want[] = {{10 * kMin, 1, 1}, {40 * kMin, 1, 2}, {0, 1, 1}, {0, 0, 0}};
    for (std::size_t h = 0; h < std::size(want); ++h) {
        SCOPED_TRACE(h);
        EXPECT_EQ(hours[h].computeMs, want[h].computeMs);
        EXPECT_EQ(hours[h].runs, want[h].runs);
        EXPECT_EQ(hours[h].peak, want[h].peak);
    }
}

TEST_F(ModelTest, TodaysGroupsGoByRunsThenKeyAndWaitingIsTheUnionOfTheWaits) {
    // gamma leads with three runs; alpha and beta have two each and go by key. gamma's lengths of
    // 1, 5 and 60 s have a median of 5 s, and alpha's 2 and 10 s take the upper middle, 10 s.
    // beta's second turn ends in a fail row.
    const std::int64_t t0 = now - 3 * 3600 * kSec;
    if (t0 < localDayStart(now)) GTEST_SKIP() << "too early in the day";
    // beta (earliest, 2 runs, one failed), alpha (2 runs of 2 s and 10 s), gamma (3 runs),
    // alpha's and gamma's waits in and around one another.
    auto turn = [&](const std::string &s, const std::string &key, std::int64_t at, std::int64_t length) {
        event("prompt", key, s, at);
        tokens("m" + key, s, at + length, "end_turn");
    };
    session("b", "/w/beta", t0, t0 + 30 * kMin);
    turn("b", "b1", t0, 3 * kSec);
    event("prompt", "b2", "b", t0 + 20 * kMin);
    event("fail", "fb", "b", t0 + 30 * kMin, 0, "API Error: 500");
    session("a", "/w/alpha", t0 + 100 * kMin, t0 + 120 * kMin);
    turn("a", "a1", t0 + 100 * kMin, 2 * kSec);
    turn("a", "a2", t0 + 120 * kMin, 10 * kSec);
    session("g", "/w/gamma", t0 + 101 * kMin, t0 + 108 * kMin);
    turn("g", "g1", t0 + 101 * kMin, kSec);
    turn("g", "g2", t0 + 104 * kMin, 5 * kSec);
    turn("g", "g3", t0 + 108 * kMin, 60 * kSec);
    const Model m = build(now);
    const auto today = todayReading(m);

    ASSERT_EQ(today.groups.size(), 3u);
    const auto &projects = today.groups[1];
    EXPECT_EQ(projects.title, "BY PROJECT");
    std::vector<std::string> keys, medians;
    std::vector<std::int64_t> failed;
    for (const auto &row : projects.rows) {
        keys.push_back(row.key);
        medians.push_back(row.median ? row.median->text : "");
        failed.push_back(row.failed);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"gamma", "alpha", "beta"}));
    EXPECT_EQ(medians[0], formatDuration(5 * kSec));
    EXPECT_EQ(medians[1], formatDuration(10 * kSec));  // the upper middle of an even count
    EXPECT_EQ(failed, (std::vector<std::int64_t>{0, 0, 1}));
    // The third group has one row for the single source, holding all seven runs.
    ASSERT_EQ(today.groups[2].rows.size(), 1u);
    EXPECT_EQ(today.groups[2].rows[0].label, "Claude Code");
    EXPECT_EQ(today.groups[2].rows[0].detail, "7 runs · 100%");

    // Alpha's and gamma's waits overlap: each moment counts once, and their sum is the note.
    std::vector<std::pair<std::int64_t, std::int64_t>> waits;
    std::int64_t summed = 0;
    // Each run's wait is taken as a span. unionLength counts every moment inside the window once,
    // so where alpha's wait of about 20 minutes overlaps gamma's waits, the union is shorter than
    // the plain sum.
    for (const auto &r : m.runs) {
        if (auto w = waitInterval(r)) waits.push_back(*w);
        summed += r.waitedMs;
    }
    const std::int64_t person = unionLength(waits, m.windowStart, now);
    ASSERT_LT(person, summed);
    // The fifth measure shows the union as its value and the plain sum in its note.
    const auto &waiting = today.measures[4];
    EXPECT_EQ(waiting.key, "WAITING ON YOU");
    EXPECT_EQ(waiting.value, formatDuration(person));
    EXPECT_EQ(waiting.note, formatDuration(summed) + " summed over runs");
}

TEST_F(ModelTest, RowsDatedAheadOfTheClockAreKeptButNotShownUntilTheirTime) {
    // Rows a year ahead must stay out of the Model until the clock reaches them.
    const std::int64_t year = 365LL * 24 * 60 * kMin;
    session("future", "/w/f", now + year, now + year);
    event("prompt", "f1", "future", now + year);
    session("mixed", "/w/m", now - 10 * kMin, now + year);
    event("prompt", "m1", "mixed", now - 10 * kMin);
    event("end", "m1", "mixed", now - 9 * kMin);
    event("tool_use", "t1", "mixed", now + year);  // would reopen the turn for good
    session("near", "/w/n", now + kMin, now + kMin);
    event("prompt", "n1", "near", now + kMin);  // a clock a minute ahead is no fault
    event("tool_use", "n2", "near", now + 10 * kMin);
    auto m = build(now);
    std::set<std::string> runs;
    for (auto &r : m.runs) runs.insert(std::string(r.id));
    // Only runs begun by now appear: f1, a year ahead, is left out, while n1, a minute ahead, is
    // shown.
    EXPECT_EQ(runs, (std::set<std::string>{"claude:m1", "claude:n1"}));
    ASSERT_TRUE(m.run("claude:m1"));
    EXPECT_EQ(m.run("claude:m1")->status, "completed");
    EXPECT_FALSE(m.session("future"));
    // Whatever the store holds ahead of the clock, no session's last activity is taken past now +
    // 5 minutes.
    for (auto &s : m.sessions) EXPECT_LE(s.lastAt, now + 5 * kMin) << s.id;
    EXPECT_EQ(todayReading(m).measures[0].value, std::to_string(m.runs.size()));
    // n2, ten minutes ahead, is not yet counted as n1's tool call.
    EXPECT_EQ(m.run("claude:n1")->tools, 0);
    // Still stored: once the clock gets there, the Model is built again and shows them.
    EXPECT_FALSE(refreshModel(m, inputAt(now + 6 * kMin)));
    EXPECT_EQ(build(now + 6 * kMin).run("claude:n1")->tools, 1);
    EXPECT_TRUE(build(now + year + kMin).run("claude:f1"));
}

TEST_F(ModelTest, TokenSumsSaturateInsteadOfWrapping) {
    // Each count is capped at 1e15, but thousands of capped responses add up past 2^63.
    session("huge", "/w/h", now - 20 * kMin, now - 5 * kMin);
    event("prompt", "h1", "huge", now - 20 * kMin);
    // Each row's four counts are 1e15, 4e15 together; 3000 rows make 1.2e19, past INT64_MAX at
    // about 9.22e18.
    for (int i = 0; i < 3000; ++i) {
        TokenRow t;
        t.source = "claude";
        t.key = "k" + std::to_string(i);
        t.session = "huge";
        t.ts = now - 10 * kMin;
        t.model = "m";
        t.input = t.output = t.cacheWrite = t.cacheRead = 1'000'000'000'000'000;
        store->queueTokens(std::move(t));
    }
    store->flush();
    auto m = build(now);
    ASSERT_EQ(m.runs.size(), 1u);
    // The run's total and its one model's total both stop at INT64_MAX instead of wrapping to a
    // negative value.
    EXPECT_EQ(m.runs[0].tokens.total(), INT64_MAX);
    ASSERT_EQ(m.runs[0].modelTokens.size(), 1u);
    EXPECT_EQ(m.runs[0].modelTokens[0].second, INT64_MAX);
    auto today = todayReading(m);
    EXPECT_EQ(today.measures[2].key, "TOKENS");
    // TODAY shows a nonzero count with no minus sign, and the log row's tokens stay above 9e18.
    EXPECT_NE(today.measures[2].value, "0");
    EXPECT_EQ(today.measures[2].value.find('-'), std::string::npos) << today.measures[2].value;
    EXPECT_GT(logRow(m, m.runs[0]).tokens.value_or(0), 9e18);
}

}  // namespace
