// Notices as a table of calls: each episode announced once, at the right moment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "NoticePolicy.hpp"

namespace tarsel {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Kept as a double so start times such as kWallMs - 600'001 are plain millisecond arithmetic on
// the same value that kWall holds as a time_point.
const double kWallMs = 1'700'000'000'000.0;  // 2023-11-14 22:13:20 UTC
// The same instant as kWallMs, passed to notices as the wall clock, so each start time's age is
// measured exactly from it.
const system_clock::time_point kWall = system_clock::time_point(milliseconds(1'700'000'000'000));

// The title span is flagged failed. That flag is what makes the notice read "core not answering"
// rather than "core error", as the test at 68 shows. The text field becomes the notice body.
FeedReading coreErrorReading(std::string title = "CORE NOT ANSWERING") {
    return FeedReading{FeedState::coreError, GlyphState::core,
                       {{"FIELD UNAVAILABLE — ", false}, {std::move(title), true}},
                       true, std::nullopt, false, false, true, "The last 3 collection rounds failed: x.",
                       std::nullopt, std::nullopt};
}

// A live reading. Passing it between core-error readings ends the current core episode, so the
// next core error starts a new two-second wait.
FeedReading liveReading() {
    return FeedReading{FeedState::live, GlyphState::quiet, {{"FIELD — LIVE · QUIET", false}}, false, std::nullopt,
                       false, true, false, "Observing — nothing running. Midnight to now.", std::nullopt,
                       std::nullopt};
}

// Store and OS are always healthy here, so the failing map is the only input that differs between
// calls.
CoreObservation failingObservation(std::map<std::string, CoreObservation::Failing> failing) {
    CoreObservation o;
    o.store.ok = true;
    o.os.running = true;
    o.failing = std::move(failing);
    return o;
}

class NoticePolicyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Pins the zone to UTC so the clock times printed in notice bodies, such as "since 22:03",
        // match on any host. tzset makes the C time functions pick up the change.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // gtest builds a new fixture for every test, so each test starts with no episode and no
    // remembered sources.
    NoticePolicy policy;
};

// Traced: the episode starts at 10.0. At 11.9 only 1.9 s have passed. At 12.0 exactly 2 s have
// passed, and that is already due. At 30.0 it is already announced. The live call at 31.0 ends it.
// The next episode starts at 32.0 and is due at 34.0.
TEST_F(NoticePolicyTest, CoreErrorEpisodesAreAnnouncedOnceAfterTwoSeconds) {
    struct Call {
        bool coreError;
        double now;
        int notices;
    } calls[] = {
        {true, 10.0, 0}, {true, 11.9, 0}, {true, 12.0, 1}, {true, 30.0, 0},
        {false, 31.0, 0}, {true, 32.0, 0}, {true, 33.9, 0}, {true, 34.0, 1}, {true, 40.0, 0},
    };
    // All rows share one policy, so the order of the rows is part of the test.
    for (const auto &call : calls) {
        auto notices = policy.notices(call.coreError ? coreErrorReading() : liveReading(), std::nullopt, call.now, kWall);
        // ASSERT stops the row before notices[0] is read when the count is wrong.
        ASSERT_EQ(notices.size(), static_cast<std::size_t>(call.notices)) << "at " << call.now;
        if (call.notices) {
            EXPECT_EQ(notices[0], (Notice{"core-error", "FIELD unavailable — core not answering",
                                          "The last 3 collection rounds failed: x."}));
        }
    }
}

TEST_F(NoticePolicyTest, CoreErrorWithoutFailedSpanIsCalledCoreError) {
    FeedReading reading = coreErrorReading();
    // Only the failed flag changes, and that alone switches the title to "core error".
    reading.spans[1].failed = false;
    // The first call starts the episode at 0.0 and announces nothing. The second, exactly 2 s
    // later, is due.
    policy.notices(reading, std::nullopt, 0.0, kWall);
    auto notices = policy.notices(reading, std::nullopt, 2.0, kWall);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "FIELD unavailable — core error");
}

TEST_F(NoticePolicyTest, CoreErrorLeavesSourceMemoryAlone) {
    // The start is 700,000 ms before the wall, so 700 s old and past the 600 s threshold. The
    // remembered key is the id plus that start: 1,700,000,000,000 − 700,000 = 1699999300000.
    auto observation = failingObservation({{"codex", {kWallMs - 700'000, 2}}});
    ASSERT_EQ(policy.notices(liveReading(), observation, 1.0, kWall).size(), 1u);
    // No observation is passed here, yet the key survives: a core-error reading does not count as
    // the source having recovered.
    policy.notices(coreErrorReading(), std::nullopt, 2.0, kWall);  // nothing failing passed: still remembered
    EXPECT_EQ(policy.sourcesNotified, std::set<std::string>{"codex@1699999300000"});
    // The same start time as before gives the same key, so nothing is announced again.
    EXPECT_TRUE(policy.notices(liveReading(), observation, 3.0, kWall).empty());
}

TEST_F(NoticePolicyTest, SourceFailuresAreDueAfterMoreThanTenMinutes) {
    auto at = [](double sinceMs, std::int64_t rounds) { return CoreObservation::Failing{sinceMs, rounds}; };
    // Exactly 600 s is not enough.
    EXPECT_TRUE(policy.notices(liveReading(), failingObservation({{"codex", at(kWallMs - 600'000, 1)}}), 0, kWall)
                    .empty());
    // 600,001 ms is one millisecond past the threshold. The wall minus that falls in minute 22:03,
    // which the body prints truncated to the minute.
    auto notices =
        policy.notices(liveReading(), failingObservation({{"codex", at(kWallMs - 600'001, 1)}}), 0, kWall);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], (Notice{"source-codex", "Source failing — codex",
                                  "Unreadable for 1 round since 22:03. FIELD continues."}));
    // Exactly 600 s stays short of due whatever the millisecond: the clock's nanoseconds
    // must not round the wall over the line.
    for (std::int64_t ms = 1'797'120'000'000; ms < 1'797'120'000'000 + 2'000; ++ms) {
        // A fresh policy per millisecond means no earlier announcement could hide a notice that
        // wrongly fell due.
        NoticePolicy fresh;
        const auto wall = system_clock::time_point(milliseconds(ms));
        // Start and wall are exactly 600 s apart on every pass. The integer milliseconds convert
        // to double without loss at this size.
        ASSERT_TRUE(fresh.notices(liveReading(), failingObservation({{"codex", at(double(ms) - 600'000, 1)}}), 0, wall)
                        .empty())
            << ms;
    }
}

TEST_F(NoticePolicyTest, SourceNoticeTable) {
    using Failing = CoreObservation::Failing;
    // An hour old, so every start built from it is long past due.
    const double old = kWallMs - 3'600'000;  // 21:13:20
    struct Call {
        const char *what;
        std::optional<CoreObservation> observation;
        std::vector<Notice> expected;
        std::set<std::string> remembered;
    };
    // The rows share one policy and trace episode memory. The claude start old + 0.7 is keyed as
    // 1699996400000, so keys hold whole milliseconds. A later zed start (+60,000 ms) adds a second
    // key while the first stays, because zed is still failing. An absent observation clears every
    // key. With 0 rounds the body still uses the plural.
    std::vector<Call> calls = {
        {"two due at once, in order of id",
         failingObservation({{"zed", Failing{old, 3}}, {"claude", Failing{old + 0.7, 1}}}),
         {{"source-claude", "Source failing — claude", "Unreadable for 1 round since 21:13. FIELD continues."},
          {"source-zed", "Source failing — zed", "Unreadable for 3 rounds since 21:13. FIELD continues."}},
         {"claude@1699996400000", "zed@1699996400000"}},
        {"announced once", failingObservation({{"zed", Failing{old, 4}}, {"claude", Failing{old + 0.7, 2}}}), {},
         {"claude@1699996400000", "zed@1699996400000"}},
        {"no since keeps the source remembered",
         failingObservation({{"zed", Failing{std::nullopt, 5}}, {"claude", Failing{old + 0.7, 2}}}), {},
         {"claude@1699996400000", "zed@1699996400000"}},
        {"a new start is a new episode", failingObservation({{"zed", Failing{old + 60'000, 1}}}),
         {{"source-zed", "Source failing — zed", "Unreadable for 1 round since 21:14. FIELD continues."}},
         {"zed@1699996400000", "zed@1699996460000"}},
        {"recovered sources are forgotten", std::nullopt, {}, {}},
        {"the same start after forgetting is announced again", failingObservation({{"zed", Failing{old, 0}}}),
         {{"source-zed", "Source failing — zed", "Unreadable for 0 rounds since 21:13. FIELD continues."}},
         {"zed@1699996400000"}},
    };
    for (const auto &call : calls) {
        // Labels any failure with the row's description, since the rows run in one loop.
        SCOPED_TRACE(call.what);
        EXPECT_EQ(policy.notices(liveReading(), call.observation, 0, kWall), call.expected);
        EXPECT_EQ(policy.sourcesNotified, call.remembered);
    }
}

// Keys are "id@start", so matching must compare the whole id before '@', not a prefix.
TEST_F(NoticePolicyTest, ForgetsOnlyKeysOfSourcesNoLongerFailing) {
    // "co" failing must not keep the key of "codex" alive, nor the other way round.
    policy.sourcesNotified = {"codex@1", "co@2"};
    // A failure with no start time produces no notice, but it still keeps "co@2" while "codex@1"
    // is dropped.
    auto observation = failingObservation({{"co", CoreObservation::Failing{std::nullopt, 1}}});
    EXPECT_TRUE(policy.notices(liveReading(), observation, 0, kWall).empty());
    EXPECT_EQ(policy.sourcesNotified, std::set<std::string>{"co@2"});
}

TEST_F(NoticePolicyTest, OddStartTimesNeverCrash) {
    // -1e300 lies far in the past, so "a" is due, and its start cannot be printed as a clock time,
    // so the body shows "—". 1e300 lies in the future, so "b" is never due.
    auto observation = failingObservation({{"a", CoreObservation::Failing{-1e300, 1}},
                                           {"b", CoreObservation::Failing{1e300, 1}}});
    auto notices = policy.notices(liveReading(), observation, 0, kWall);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].id, "source-a");
    EXPECT_EQ(notices[0].body, "Unreadable for 1 round since —. FIELD continues.");
}

// Pins the thresholds both tables depend on. It also checks that a new policy holds no episode
// state.
TEST(NoticePolicyDefaults, Thresholds) {
    NoticePolicy policy;
    EXPECT_EQ(NoticePolicy::sourceAfter, 600.0);
    EXPECT_EQ(NoticePolicy::coreAfter, 2.0);
    EXPECT_FALSE(policy.coreSince);
    EXPECT_FALSE(policy.coreNotified);
    EXPECT_TRUE(policy.sourcesNotified.empty());
}

}  // namespace
}  // namespace tarsel
