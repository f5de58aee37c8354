// Activity readings over a store of known runs spread across fourteen days: every
// query, scope and the app's focus and by values, with their numbers checked.
#include <gtest/gtest.h>

#include <set>

#include "TestSupport.hpp"
#include "activity.hpp"
#include "clock.hpp"
#include "core_service.hpp"
#include "http_server.hpp"
#include "model.hpp"
#include "readings.hpp"
#include "records/Records.hpp"
#include "store.hpp"

using namespace tarsel::core;
using tarsel::ActivityReading;
using tarsel::ReadingRequest;
using coretest::TempDir;
using Q = ReadingRequest::Query;
using S = ReadingRequest::Scope;

namespace {

// Timestamps throughout are milliseconds, so kHour is 3,600,000 and every offset below is in the
// same unit.
constexpr std::int64_t kSec = 1000, kMin = 60 * kSec, kHour = 60 * kMin;

// Each step takes the local day start of the millisecond just before the current start, so no day
// length is assumed; daysBefore(today, 0) returns today unchanged and daysBefore(today, 1) is
// yesterday's start.
std::int64_t daysBefore(std::int64_t dayStart, int n) {
    for (int i = 0; i < n; ++i) dayStart = localDayStart(dayStart - 1);
    return dayStart;
}

// The fixture: one session per day for the last 13 days and today, each with a known
// set of runs, in two projects, two agents and three models.
//   every past day d (1..13): project "alpha", claude, 2 runs of 10 minutes,
//     run 1 sonnet 1,000 tokens, run 2 opus 3,000 tokens, 4 tool calls each, 1 failing;
//     3 days ago run 2 fails ("API Error: 529").
//   today: project "alpha" (claude, sonnet) 3 runs at 01:00, 01:20, 01:40, 10 minutes each,
//     1,000 tokens each, 5 minute waits after the first two; project "beta" (codex,
//     gpt-5-codex) 1 run at 01:05 for 30 minutes, 5,000 tokens, 2 tool calls, 1 failing.
struct Fixture {
    // Owns the temporary folder that holds the store for the whole suite; every test reads the
    // same file through the static fx.
    TempDir dir;
    std::string path = dir / "events.db";
    // today is the local start of the day containing now, and every fixture time is placed
    // relative to it.
    std::int64_t today = 0, now = 0;

    Fixture() {
        now = coretest::nowMs();
        today = localDayStart(now);
        // Today's runs lie in the first hours, so the clock must be past them.
        if (now - today < 3 * kHour) now = today + 3 * kHour;
        // All inserts below run inside one begin/commit pair, so readers never see a half-built
        // store.
        Store store(path);
        store.begin();
        // Walks from 13 days back to yesterday, so sessions are written oldest first; each past
        // session starts at 09:00 local and lasts one hour.
        for (int d = 13; d >= 1; --d) {
            const std::int64_t day = daysBefore(today, d) + 9 * kHour;
            const std::string s = "past-" + std::to_string(d);
            store.upsertSession({s, "claude", "", "m-host", "/home/u/src/alpha", "", "/logs/" + s, day, day + kHour});
            for (int r = 0; r < 2; ++r) {
                // The two runs of a past day start at 09:00 and 09:20, and each ends with its
                // tokens ten minutes later.
                const std::int64_t at = day + r * 20 * kMin;
                const std::string key = s + "-" + std::to_string(r);
                store.addEvent({"claude", "prompt", key, s, at, 0, ""});
                for (int k = 0; k < 4; ++k) store.addEvent({"claude", "tool_use", key + "t" + std::to_string(k), s, at + kMin, 0, "Bash"});
                // Each tool_use key is answered by one tool_result; only k == 0 carries the flag
                // 1, which gives the one failing tool call of every past run.
                for (int k = 0; k < 4; ++k)
                    store.addEvent({"claude", "tool_result", key + "t" + std::to_string(k), s, at + 2 * kMin, k == 0 ? 1 : 0, ""});
                // On the day 3 back, run 1 gets a fail event instead of tokens, so that day holds
                // 1,000 tokens rather than 4,000 and its opus run counts as failed.
                if (d == 3 && r == 1) {
                    store.addEvent({"claude", "fail", key + "f", s, at + 10 * kMin, 0, "API Error: 529"});
                } else {
                    tokens(store, "claude", key, s, at + 10 * kMin, r ? "claude-opus-4-1" : "claude-sonnet-4-5", r ? 3000 : 1000);
                }
            }
        }
        // Today's runs start at 01:00, which is why the constructor moves now to at least 03:00.
        const std::int64_t t0 = today + kHour;
        store.upsertSession({"a-today", "claude", "", "m-host", "/home/u/src/alpha", "", "/logs/a", t0, t0 + 50 * kMin});
        // Alpha's runs start at 01:00, 01:20 and 01:40, and their tokens land ten minutes later
        // (01:10, 01:30, 01:50), so there is a 10-minute gap before each of the next two prompts.
        for (int r = 0; r < 3; ++r) {
            const std::int64_t at = t0 + r * 20 * kMin;
            const std::string key = "a" + std::to_string(r);
            store.addEvent({"claude", "prompt", key, "a-today", at, 0, ""});
            tokens(store, "claude", key, "a-today", at + 10 * kMin, "claude-sonnet-4-5", 1000);
        }
        store.upsertSession({"b-today", "codex", "", "m-host", "/home/u/src/beta", "", "/logs/b", t0, t0 + 40 * kMin});
        // Beta's one run: a prompt at 01:05, two tool calls answered at 01:08, a tool_error
        // flagged 1 on the second, and tokens at 01:35, which makes a 30-minute run with one
        // failed call.
        store.addEvent({"codex", "prompt", "b0", "b-today", t0 + 5 * kMin, 0, ""});
        store.addEvent({"codex", "tool_use", "b0t0", "b-today", t0 + 6 * kMin, 0, ""});
        store.addEvent({"codex", "tool_use", "b0t1", "b-today", t0 + 7 * kMin, 0, ""});
        store.addEvent({"codex", "tool_result", "b0t0", "b-today", t0 + 8 * kMin, 0, ""});
        store.addEvent({"codex", "tool_result", "b0t1", "b-today", t0 + 8 * kMin, 0, ""});
        store.addEvent({"codex", "tool_error", "b0t1", "b-today", t0 + 8 * kMin, 1, ""});
        tokens(store, "codex", "b0", "b-today", t0 + 35 * kMin, "gpt-5-codex", 5000);
        // Records the span from 13 days back to now as collected; SetUpTestSuite reads it back
        // through coverage(), and the partial checks compare readings against it.
        store.noteCollected(daysBefore(today, 13), now);
        store.commit();
    }
    // Splits a total into 10% input, 10% output and the remainder as cache read; for example,
    // 1,000 becomes 100, 100 and 800, and 5,000 becomes 500, 500 and 4,000.
    static void tokens(Store &store, const std::string &source, const std::string &key, const std::string &s,
                       std::int64_t ts, const std::string &model, std::int64_t total) {
        TokenRow t;
        t.source = source;
        t.key = key;
        t.session = s;
        t.ts = ts;
        t.model = model;
        t.input = total / 10;
        t.output = total / 10;
        t.cacheRead = total - 2 * (total / 10);
        // Claude runs close through the end_turn stop value; Codex runs get no stop value and
        // receive an explicit end event at the same time instead.
        t.stop = source == "claude" ? "end_turn" : "";
        store.addTokens(t);
        if (source == "codex") store.addEvent({source, "end", key, s, ts, 0, ""});
    }
};

// Builds the store and two models once for the suite; each test then reads them through a fresh
// ActivityInput.
class ActivityTest : public ::testing::Test {
protected:
    // The live model sees everything up to now. The history model reuses the same input with since
    // set 13 days back and until set to today's start, so both models share the host and the
    // clock.
    static void SetUpTestSuite() {
        fx = new Fixture();
        Store store(fx->path);
        ModelInput in;
        in.now = fx->now;
        in.host = {"m-host", "host", "laptop", false};
        in.processes.at = fx->now;
        live = std::make_shared<const Model>(buildModel(store, in));
        in.until = fx->today;
        in.since = daysBefore(fx->today, 13);
        history = std::make_shared<const Model>(buildModel(store, in));
        coverage = store.coverage();
    }
    // Releases both models before deleting the fixture that owns the store's folder.
    static void TearDownTestSuite() {
        live.reset();
        history.reset();
        delete fx;
    }
    // Returns a new input each time, so a test can change coverage, backfilling or sources without
    // affecting the others. All three sources start as observing, with no error, a zero count and
    // no time.
    ActivityInput input() const {
        ActivityInput in;
        in.live = live;
        in.history = history;
        in.now = live->now;
        in.coverage = coverage;
        in.sources = {{"claude", "observing", std::nullopt, std::nullopt, 0, std::nullopt},
                      {"codex", "observing", std::nullopt, std::nullopt, 0, std::nullopt},
                      {"processes", "observing", std::nullopt, std::nullopt, 0, std::nullopt}};
        in.storePath = fx->path;
        // The command in each reading is expected to carry " --store", and the first test cuts the
        // reading path out in front of it.
        in.defaultStore = false;
        return in;
    }
    // Encoding and then strictly decoding means each check sees only what survives the record
    // format the app uses.
    static ActivityReading read(const ActivityInput &in, ReadingRequest r) {
        auto a = activityReading(in, r);
        // Every reading decodes strictly, as the app reads it.
        return tarsel::decodeBody<ActivityReading>(tarsel::encodeRecord(a));
    }
    // A missing key returns a marker that names the key, so a failed EXPECT_EQ shows what was
    // looked for instead of throwing.
    static std::string obs(const ActivityReading &a, const std::string &k) {
        for (auto &row : a.observation)
            if (row.k == k) return row.v;
        return "<none: " + k + ">";
    }
    // Returns nullptr when no row has that key; callers ASSERT_NE before dereferencing it.
    static const ActivityReading::Evidence *evidence(const ActivityReading &a, const std::string &k) {
        for (auto &e : a.evidence)
            if (e.k == k) return &e;
        return nullptr;
    }
    static inline Fixture *fx = nullptr;
    static inline std::shared_ptr<const Model> live, history;
    static inline std::optional<Store::Coverage> coverage;
};

TEST_F(ActivityTest, EveryRequestTheAppSendsIsAnsweredWithItsOwnRequestAndSubstance) {
    // Fourteen base requests, each read in both scopes below, give 28 readings; the trailing
    // comments name the part of the app that sends each one.
    const std::vector<ReadingRequest> asked = {
        {Q::summary, S::today, std::nullopt, std::nullopt},          // FIELD and TODAY
        {Q::breakdown, S::today, std::nullopt, "executor"},          // the LOG
        {Q::summary, S::today, "lifecycle", std::nullopt},           // RUNS
        {Q::summary, S::today, "duration", std::nullopt},            // TIME IN FLIGHT, WORK SHAPE
        {Q::availability, S::today, "tokens", std::nullopt},         // TOKENS
        {Q::availability, S::today, "waits", std::nullopt},          // WAITING ON YOU
        {Q::availability, S::today, std::nullopt, std::nullopt},     // NOT AVAILABLE
        {Q::breakdown, S::today, "errors", "model"},                 // TOOL CALLS
        {Q::breakdown, S::today, std::nullopt, "model"},             // BY MODEL
        {Q::breakdown, S::today, std::nullopt, "project"},
        {Q::breakdown, S::today, std::nullopt, "agent"},
        {Q::breakdown, S::today, std::nullopt, std::nullopt},
        {Q::compare, S::today, std::nullopt, std::nullopt},
        {Q::compare, S::last7d, std::nullopt, std::nullopt},
    };
    const auto in = input();
    for (const auto &base : asked)
        for (S scope : {S::today, S::last7d}) {
            // scoped() keeps query, focus and by, and replaces only the scope, so each base is
            // also checked over the last seven days.
            const ReadingRequest r = base.scoped(scope);
            SCOPED_TRACE(r.resolution() + " " + std::string(ReadingRequest::word(scope)));
            const auto a = read(in, r);
            EXPECT_EQ(a.request, r);
            EXPECT_EQ(a.resolution, r.resolution());
            EXPECT_FALSE(a.title.empty());
            EXPECT_TRUE(a.verdict && !a.verdict->empty());
            EXPECT_FALSE(a.observation.empty());
            EXPECT_FALSE(a.evidence.empty());
            // On failure, prints the first reason, which explains why the reading turned partial.
            EXPECT_FALSE(a.partial) << (a.reasons.empty() ? "" : a.reasons[0].v);
            EXPECT_NE(a.text.find(a.command), std::string::npos);
            EXPECT_NE(a.text.find(*a.verdict), std::string::npos);
            // The command runs as shown: its request is this one.
            const std::string prefix = "tarsel-core --reading ";
            // rfind with position 0 is a starts-with check: the command must open with the binary
            // and --reading.
            ASSERT_EQ(a.command.rfind(prefix, 0), 0u);
            std::string arg = a.command.substr(prefix.size(), a.command.find(" --store") - prefix.size());
            // A path that shellQuote wrapped (for example one containing spaces) arrives as
            // 'path'; dropping the first and last characters recovers it.
            if (arg.front() == '\'') arg = arg.substr(1, arg.size() - 2);
            std::string error;
            EXPECT_EQ(parseReadingPath(arg, error), std::optional<ReadingRequest>(r)) << arg << " " << error;
        }
}

TEST_F(ActivityTest, TodaysFiguresEqualTodayAndTheLog) {
    const auto in = input();
    const auto today = todayReading(*live);
    const auto log = logReading(*live);
    double logTokens = 0;
    // Four rows: alpha's three runs of 1,000 tokens plus beta's 5,000, giving 8,000.
    for (auto &row : log.rows) logTokens += row.tokens.value_or(0);
    EXPECT_EQ(log.rows.size(), 4u);
    EXPECT_EQ(logTokens, 8000);

    const auto sum = read(in, {Q::summary, S::today, std::nullopt, std::nullopt});
    EXPECT_EQ(*sum.verdict, "4 RUNS");
    EXPECT_EQ(obs(sum, "TOKENS"), "8,000");
    // measures carries the raw number, while the reading formats it with thousands separators.
    EXPECT_EQ(today.measures[2].value, "8000");
    // Today only beta made tool calls: two, with the tool_error marking one as failed.
    EXPECT_EQ(obs(sum, "TOOL CALLS"), "2 · 1 failed");

    const auto tok = read(in, {Q::availability, S::today, "tokens", std::nullopt});
    EXPECT_EQ(obs(tok, "TOTAL"), "8,000");
    // Cache read is 800 from each of alpha's three runs plus beta's 4,000, giving 6,400.
    EXPECT_EQ(obs(tok, "CACHE READ"), "6,400");
    // The shares by model add up to the total and to 100.
    ASSERT_NE(evidence(tok, "gpt-5-codex"), nullptr);
    // 5,000 of 8,000 is 62.5%, shown as 63%; 3,000 of 8,000 is 37.5%, shown as 37%; together they
    // give 100.
    EXPECT_EQ(evidence(tok, "gpt-5-codex")->v, "5000 · 63%");
    EXPECT_EQ(evidence(tok, "claude-sonnet-4-5")->v, "3000 · 37%");
}

TEST_F(ActivityTest, WeeksAndComparisonsReadThePastDaysOfTheStore) {
    const auto in = input();
    // Last 7 days: today's 4 runs and 2 runs on each of the 6 days before.
    const auto week = read(in, {Q::summary, S::last7d, std::nullopt, std::nullopt});
    // 16 is today's 4 plus 2 on each of the 6 days before; the 09:00 runs of those days all lie
    // inside the window.
    EXPECT_EQ(obs(week, "RUNS"), "16 · 1 failed");  // the failure 3 days ago (a failed tool call fails no run)
    // 8,000 today, plus 4,000 for each of 6 days, less the 3,000 opus tokens never written on the
    // day of the fail event, gives 29,000.
    EXPECT_EQ(obs(week, "TOKENS"), groupedCount(8000 + 6 * 4000 - 3000));
    EXPECT_EQ(week.evidenceCaption, std::optional<std::string>("DAY BY DAY"));
    // The first day-by-day row shows 2 runs, so it is a past day, not today with its 4.
    EXPECT_EQ(week.evidence.front().t, std::optional<std::string>("2 runs started"));

    const auto byModel = read(in, {Q::breakdown, S::last7d, std::nullopt, "model"});
    ASSERT_NE(evidence(byModel, "claude-opus-4-1"), nullptr);
    // Opus has 3,000 on 5 of the 6 days, which is 15,000; 15,000 of 29,000 is 51.7%, shown as 52%.
    EXPECT_EQ(evidence(byModel, "claude-opus-4-1")->v, "15K · 52%");  // 5 of 6 days (one failed): 15,000 of 29,000
    int pct = 0;
    // Reads the integer after "· " in each value, which means every model's share must be present
    // and the shares must add to exactly 100.
    for (auto &e : byModel.evidence) pct += std::stoi(e.v.substr(e.v.find("· ") + 2));
    EXPECT_EQ(pct, 100);

    // Today against yesterday, like for like: yesterday's runs were at 09:00, after this hour of today.
    const auto cmp = read(in, {Q::compare, S::today, std::nullopt, std::nullopt});
    ASSERT_TRUE(cmp.periods);
    ASSERT_EQ(cmp.periods->size(), 2u);
    EXPECT_EQ((*cmp.periods)[0].k, "A");
    EXPECT_EQ((*cmp.periods)[1].w.rfind("YESTERDAY", 0), 0u);
    // Yesterday's runs started at 09:00, so a like-for-like cut at this hour counts them only once
    // now is past 09:00; otherwise yesterday shows 0 and today's 4 are "new".
    const bool yesterdayCounted = fx->now - fx->today > 9 * kHour;
    EXPECT_EQ(obs(cmp, "RUNS"), std::string("4 vs ") + (yesterdayCounted ? "2" : "0") + (yesterdayCounted ? " (+100%)" : " (new)"));

    // Seven days against the seven before: each has the same 2 runs per past day.
    const auto cmp7 = read(in, {Q::compare, S::last7d, std::nullopt, std::nullopt});
    ASSERT_EQ(cmp7.periods->size(), 2u);
    // The earlier week holds 12 or 14 runs depending on where the clock stands, and both begin
    // with 1, so the check holds either way.
    EXPECT_NE(obs(cmp7, "RUNS").find(" vs 1"), std::string::npos);  // 12 or 14 before, as the clock stands
}

TEST_F(ActivityTest, WaitingOnYouIsAPersonsTimeNotASumOverRuns) {
    const auto in = input();
    const auto w = read(in, {Q::availability, S::today, "waits", std::nullopt});
    // Two closed waits of 10 minutes after alpha's first two runs (the next prompt 10 minutes after each end).
    EXPECT_EQ(obs(w, "WAITING ON YOU"), "20M wall clock");
    // The two waits do not overlap, so the sum over runs equals the wall-clock union of 20
    // minutes.
    EXPECT_EQ(obs(w, "AGENT-TIME"), "20M summed over runs");
    // Overlapping waits count once; a wait never passes the window's end.
    EXPECT_EQ(unionLength({{0, 10}, {5, 20}, {30, 40}}, 0, 100), 30);
    EXPECT_EQ(unionLength({{0, 10}, {0, 10}, {0, 10}}, 0, 100), 10);
    // Clipped to the window 0..100: [-50,10] keeps 10 and [90,500] keeps 10, which makes 20.
    EXPECT_EQ(unionLength({{-50, 10}, {90, 500}}, 0, 100), 20);
    EXPECT_EQ(unionLength({}, 0, 100), 0);
}

TEST_F(ActivityTest, EveryEvidenceFocusAnswersWithThatRequestAndEvidence) {
    const auto in = input();
    std::set<std::string> followed;
    // A breadth-first crawl: every focus found in evidence is read and appended to the queue, so
    // the app's click paths are followed to their end.
    std::vector<ReadingRequest> queue = {
        {Q::summary, S::today, std::nullopt, std::nullopt},      {Q::breakdown, S::today, std::nullopt, "model"},
        {Q::breakdown, S::today, std::nullopt, "project"},       {Q::breakdown, S::today, std::nullopt, "agent"},
        {Q::breakdown, S::today, std::nullopt, "executor"},      {Q::breakdown, S::last7d, "errors", "model"},
        {Q::summary, S::today, "lifecycle", std::nullopt},       {Q::summary, S::last7d, std::nullopt, std::nullopt},
        {Q::availability, S::today, std::nullopt, std::nullopt}, {Q::compare, S::last7d, std::nullopt, std::nullopt}};
    std::set<std::string> kinds;
    // The 200 bound stops the crawl even if focuses keep producing new requests.
    for (std::size_t i = 0; i < queue.size() && i < 200; ++i) {
        const auto a = read(in, queue[i]);
        for (const auto &e : a.evidence) {
            if (!e.focus) continue;
            const std::string key = tarsel::encodeRecord(*e.focus);
            // The encoded request is the identity; a focus already followed is skipped, so each
            // distinct request is read once.
            if (!followed.insert(key).second) continue;
            SCOPED_TRACE(key);
            const auto b = read(in, *e.focus);
            EXPECT_EQ(b.request, *e.focus);
            EXPECT_FALSE(b.evidence.empty());
            EXPECT_NE(b.verdict, std::optional<std::string>("NOTHING MATCHES"));
            // Records the part before the first ':'; a focus without a colon is recorded whole.
            if (e.focus->focus) kinds.insert(e.focus->focus->substr(0, e.focus->focus->find(':')));
            queue.push_back(*e.focus);
        }
    }
    // The crawl must have reached all seven focus kinds from the starting requests.
    for (const char *kind : {"model", "project", "agent", "executor", "run", "reason", "status"})
        EXPECT_TRUE(kinds.count(kind)) << kind;
}

TEST_F(ActivityTest, AFailedRunIsEvidenceWithItsReason) {
    const auto in = input();
    // The failure 3 days ago is within last-7d, and its reason text is used verbatim as the focus.
    const auto reason = read(in, {Q::summary, S::last7d, "reason:API Error: 529", std::nullopt});
    EXPECT_EQ(*reason.verdict, "1 RUN · 1 FAILED");
    ASSERT_FALSE(reason.evidence.empty());
    EXPECT_EQ(reason.evidence[0].e, "failed");
    EXPECT_NE(reason.evidence[0].t->find("API Error: 529"), std::string::npos);
    // Its command quotes the focus for the shell.
    EXPECT_NE(reason.command.find("'summary/last-7d/reason:API Error: 529'"), std::string::npos);
}

TEST_F(ActivityTest, AFocusThatMatchesNothingSaysSo) {
    const auto in = input();
    // An unknown model, a focus with no kind, and a run that does not exist must each keep the
    // focus as asked and still give evidence.
    for (const char *focus : {"model:nobody", "no-such-thing", "run:claude:nope"}) {
        const auto a = read(in, {Q::summary, S::today, std::string(focus), std::nullopt});
        EXPECT_EQ(a.request.focus, std::optional<std::string>(focus));
        EXPECT_EQ(a.verdict, std::optional<std::string>("NOTHING MATCHES"));
        EXPECT_FALSE(a.evidence.empty());
    }
}

TEST_F(ActivityTest, PartialExactlyWhenASourceFailsOrThePastIsNotCollected) {
    auto in = input();
    // A store collected only since yesterday: the week is partial, naming the date; today is not.
    in.coverage = Store::Coverage{daysBefore(fx->today, 1), fx->now};
    // While backfilling, the partial reason says the past is still being read, not that it is
    // missing.
    in.backfilling = true;
    const auto week = read(in, {Q::summary, S::last7d, std::nullopt, std::nullopt});
    EXPECT_TRUE(week.partial);
    ASSERT_FALSE(week.reasons.empty());
    EXPECT_NE(week.reasons[0].v.find("being read in the background"), std::string::npos);
    EXPECT_FALSE(read(in, {Q::summary, S::today, std::nullopt, std::nullopt}).partial);
    const auto cmp = read(in, {Q::compare, S::today, std::nullopt, std::nullopt});
    EXPECT_FALSE(cmp.partial);  // yesterday is collected

    // A failing source makes the readings reaching now partial; a source not installed does not.
    in = input();
    // A failed source with its error text, a count of 3 and a time one minute ago; the error must
    // appear in the last reason.
    in.sources[1] = {"codex", "failed", std::nullopt, std::string("permission denied"), 3, static_cast<double>(fx->now - kMin)};
    const auto failing = read(in, {Q::summary, S::today, std::nullopt, std::nullopt});
    EXPECT_TRUE(failing.partial);
    EXPECT_NE(failing.reasons.back().v.find("permission denied"), std::string::npos);
    // An absent source is not a fault: readings stay whole, and availability lists Codex as not
    // available.
    in.sources[1] = {"codex", "absent", std::nullopt, std::nullopt, 0, std::nullopt};
    EXPECT_FALSE(read(in, {Q::summary, S::today, std::nullopt, std::nullopt}).partial);
    const auto avail = read(in, {Q::availability, S::today, std::nullopt, std::nullopt});
    EXPECT_FALSE(avail.partial);
    ASSERT_NE(evidence(avail, "Codex"), nullptr);
    EXPECT_EQ(evidence(avail, "Codex")->e, "not available");
}

TEST(ActivityRequest, MalformedRequestsAreRefusedAndPathsRoundTrip) {
    using Items = std::vector<std::pair<std::string, std::string>>;
    // Refused in order: no items; no scope; a misspelled query; the scope spelled without its
    // hyphen; a repeated key; an empty focus; an empty key; an unknown key; an unknown by; and an
    // unknown view.
    const std::vector<Items> bad = {
        {},
        {{"query", "summary"}},
        {{"query", "sumary"}, {"scope", "today"}},
        {{"query", "summary"}, {"scope", "last7d"}},
        {{"query", "summary"}, {"scope", "today"}, {"scope", "today"}},
        {{"query", "summary"}, {"scope", "today"}, {"focus", ""}},
        {{"query", "summary"}, {"scope", "today"}, {"", "x"}},
        {{"query", "summary"}, {"scope", "today"}, {"fcous", "x"}},
        {{"query", "breakdown"}, {"scope", "today"}, {"by", "colour"}},
        {{"query", "summary"}, {"scope", "today"}, {"view", "dead"}},
    };
    for (const auto &items : bad) {
        std::string error;
        EXPECT_FALSE(parseActivityQuery(items, error));
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    // view=live is accepted but is not part of the request, so the result equals the request
    // without it.
    auto ok = parseActivityQuery({{"query", "breakdown"}, {"scope", "last-7d"}, {"by", "agent"}, {"view", "live"}}, error);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (ReadingRequest{Q::breakdown, S::last7d, std::nullopt, "agent"}));

    for (const ReadingRequest &r : {ReadingRequest{Q::summary, S::today, std::nullopt, std::nullopt},
                                    ReadingRequest{Q::breakdown, S::today, std::nullopt, "model"},
                                    ReadingRequest{Q::breakdown, S::last7d, "errors", "model"},
                                    ReadingRequest{Q::summary, S::today, "model:org/model-x", std::nullopt},
                                    ReadingRequest{Q::summary, S::today, "reason:it's \"bad\"", std::nullopt}}) {
        EXPECT_EQ(parseReadingPath(readingPath(r), error), std::optional<ReadingRequest>(r)) << readingPath(r);
    }
    // With no focus, its segment stays empty between the two slashes.
    EXPECT_EQ(readingPath({Q::breakdown, S::today, std::nullopt, "model"}), "breakdown/today//model");
    EXPECT_EQ(shellQuote("summary/today"), "summary/today");
    // A single quote closes the quoting, adds an escaped quote, and reopens: it's becomes
    // 'it'\''s'.
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

}  // namespace
