// The demonstration source: a working day laid around the moment it starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "TestSupport.hpp"
#include "clock.hpp"
#include "demo.hpp"
#include "model.hpp"
#include "store.hpp"

using namespace tarsel::core;
using coretest::TempDir;

namespace {

// Milliseconds: kMin is 60,000 and kHour is 3,600,000. These are the units of localTime's results,
// of `now` and of the event timestamps compared against them.
constexpr std::int64_t kMin = 60 * 1000, kHour = 60 * kMin;

// Local times of a fixed zone with summer time, whatever zone the machine is in.
class DemoTest : public ::testing::Test {
protected:
    // Pins TZ to a POSIX rule, CET with summer time from the last Sunday of March to the last
    // Sunday of October, so mktime and localDayStart give the same local days on any machine. Any
    // TZ the process already had is saved first.
    void SetUp() override {
        if (const char *tz = std::getenv("TZ")) savedTz_ = tz;
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    // Puts back the saved TZ, or removes TZ when there was none, then calls tzset so the change
    // takes effect again.
    void TearDown() override {
        if (savedTz_) ::setenv("TZ", savedTz_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    // Millisecond time of a local wall-clock moment in 2026 at zero seconds. tm_isdst -1 lets
    // mktime choose summer or winter time from the date, and the added 437 ms keeps the result off
    // a whole second. For example, 10 March 07:00 is winter time, which is 06:00 UTC.
    static std::int64_t localTime(int month, int day, int hour, int minute) {
        std::tm tm{};
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_isdst = -1;
        return static_cast<std::int64_t>(std::mktime(&tm)) * 1000 + 437;
    }
    // The model as Core sees it at `now`: one fixed local host plus the demo's machines and
    // couplings, with the process sample taken at the same instant.
    static Model build(Store &store, std::int64_t now) {
        ModelInput in;
        in.now = now;
        in.host = {"m-host", "host", "laptop", false};
        in.extraMachines = demoMachines();
        in.couplings = demoCouplings(now);
        in.processes.at = now;
        return buildModel(store, in);
    }
    // Every stored event as (kind, key, ts), and every token row under the kind "tokens". Because
    // this is a set, order and duplicates drop out, so two stores compare by content and
    // std::includes can test one as a subset of another.
    static std::set<std::tuple<std::string, std::string, std::int64_t>> rows(Store &store) {
        std::set<std::tuple<std::string, std::string, std::int64_t>> out;
        for (auto &e : store.eventsSince(0)) out.insert({e.kind, e.key, e.ts});
        for (auto &t : store.tokensSince(0)) out.insert({"tokens", t.key, t.ts});
        return out;
    }
    std::optional<std::string> savedTz_;
};

TEST_F(DemoTest, WheneverItStartsTodayHoldsRunningAndFinishedRunsAfterHoursOfWork) {
    struct Case {
        int month, day, hour, minute;
    } cases[] = {{3, 10, 0, 30}, {3, 10, 7, 0}, {3, 10, 23, 59}};
    // All three starts fall on 10 March, before summer time begins: half past midnight, where the
    // hours before lie on the previous day; seven in the morning; and one minute before midnight.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.month) + "/" + std::to_string(c.day) + " " + std::to_string(c.hour) + ":" +
                     std::to_string(c.minute));
        const std::int64_t start = localTime(c.month, c.day, c.hour, c.minute);
        TempDir dir;
        Store store(dir / "events.db");
        store.begin();
        EXPECT_GT(generateDemo(store, start), 0);
        store.commit();

        const Model m = build(store, start);
        EXPECT_EQ(m.window, "TODAY");
        // The window starts at local midnight of the start day, e.g. 00:00 on 10 March even for
        // the 00:30 start.
        EXPECT_EQ(m.windowStart, localDayStart(start));
        std::set<int> atWorkOn;  // running, or waiting on the person's approval
        int running = 0, finished = 0;
        for (const tarsel::core::Run &r : m.runs) {
            // Runs begun before local midnight are skipped, so every count below is about today
            // only.
            if (r.startedAt < m.windowStart) continue;
            if (r.status == "running" || r.status == "waiting") atWorkOn.insert(r.machine);
            running += r.status == "running";
            // A run counts as finished only if it ended by the start; endedAt 0 is a run that has
            // not ended.
            if (r.endedAt != 0 && r.endedAt <= start) ++finished;
        }
        // atWorkOn holds machine ids, so a size of 3 means three different machines each have a
        // running or waiting run, not merely three such runs.
        EXPECT_EQ(atWorkOn.size(), 3u) << "an agent at work on each demo machine";
        EXPECT_GE(running, 1);
        EXPECT_GE(finished, 3);

        // The hours before hold a day's work, also when they were yesterday.
        std::int64_t earliest = start, finishedBefore = 0;
        // Only prompt events count. The earliest must lie at least six hours before the start, and
        // at least 30 must lie more than an hour before it. For the 00:30 start this reaches back
        // into 9 March.
        for (auto &e : store.eventsSince(0)) {
            if (e.kind != "prompt") continue;
            earliest = std::min(earliest, e.ts);
            finishedBefore += e.ts < start - kHour;
        }
        EXPECT_LE(earliest, start - 6 * kHour);
        EXPECT_GE(finishedBefore, 30);
        // Every session in the store, from time 0 on, must carry the source "demo".
        for (auto &s : store.sessionsActiveSince(0)) EXPECT_EQ(s.source, "demo");
    }
}

TEST_F(DemoTest, TheSameStartGivesTheSameDayWhichGoesOnUntilItIsOver) {
    // 2 June at 07:00, which is in summer time.
    const std::int64_t start = localTime(6, 2, 7, 0);
    TempDir a, b;
    Store first(a / "events.db"), second(b / "events.db");
    first.begin();
    second.begin();
    // Two empty stores given the same start must end up with identical rows, so the day depends on
    // nothing but the start.
    generateDemo(first, start);
    generateDemo(second, start);
    EXPECT_EQ(rows(first), rows(second));
    // Calling again with the same start writes nothing and returns 0.
    EXPECT_EQ(generateDemo(first, start), 0) << "written once";

    // A later collect, or a later Core on the same store, goes on with that day.
    const auto before = rows(first);
    // Two hours later the same store gains rows while keeping every earlier one; std::includes
    // needs sorted ranges, which the sets provide.
    EXPECT_GT(generateDemo(first, start + 2 * kHour), 0);
    const auto later = rows(first);
    EXPECT_TRUE(std::includes(later.begin(), later.end(), before.begin(), before.end()));
    // The first day holds nine sessions.
    EXPECT_EQ(first.sessionsActiveSince(0).size(), 9u);
    // The day written in one go up to a moment equals the day written as it went.
    generateDemo(second, start + 2 * kHour);
    EXPECT_EQ(rows(second), later);

    // Once it is over, another day begins where it ended, never over it.
    const std::int64_t next = start + 9 * kHour;
    generateDemo(first, next);
    auto sessions = first.sessionsActiveSince(0);
    EXPECT_EQ(sessions.size(), 18u);
    std::int64_t latestOfFirst = 0, earliestOfNext = INT64_MAX;
    // The first day's sessions have ids beginning with "demo-", the start in whole seconds, and a
    // dash. rfind at position 0 tests that prefix, and every other session is taken as belonging
    // to the next day.
    const std::string firstDay = "demo-" + std::to_string(start / 1000) + "-";
    for (auto &s : sessions)
        if (s.id.rfind(firstDay, 0) == 0) latestOfFirst = std::max(latestOfFirst, s.lastAt);
        else earliestOfNext = std::min(earliestOfNext, s.firstAt);
    // The next day's first activity must come strictly after the first day's last activity.
    EXPECT_LT(latestOfFirst, earliestOfNext);
    // Even at the new moment, the model still shows at least three runs running or waiting.
    const Model m = build(first, next);
    int atWork = 0;
    for (const tarsel::core::Run &r : m.runs) atWork += r.status == "running" || r.status == "waiting";
    EXPECT_GE(atWork, 3);
}

}  // namespace
