// The feed's reading as a table of evidence and time against the exact reading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "FeedHealth.hpp"

namespace tarsel {
namespace {

using Span = FeedReading::Span;
using std::chrono::system_clock;

// 2023-11-14 22:13:20 UTC.
const system_clock::time_point kWall = system_clock::from_time_t(1'700'000'000);

// Local times in the expected readings assume UTC, so kWall reads 22:13:20 on any machine.
class FeedHealthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set once for the whole suite; tzset makes the C library reread TZ before any local-time
        // text is built.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// A serving Core that answered its health ping at uptime 101, one second after it started serving,
// with no landscape yet.
FeedEvidence serving() {
    FeedEvidence e;
    e.process = CoreProcessState::serving(true);
    e.servingSince = 100.0;
    e.lastHealthReply = 101.0;
    return e;
}

// A serving Core that has delivered a landscape at uptime 200.
FeedEvidence delivered() {
    FeedEvidence e = serving();
    e.lastSuccess = 200.0;
    e.lastSuccessWall = kWall;
    return e;
}

// An observation with every part healthy; cases set one part at a time to test each failing rule.
CoreObservation healthyObservation() {
    CoreObservation o;
    o.ok = true;
    o.store = CoreObservation::Store{true, std::nullopt};
    o.os = CoreObservation::OS{true, std::nullopt, std::nullopt};
    return o;
}

// The shape every core-error reading shares: core glyph, a fixed prefix span and the title as the
// failed span, differing only in title and detail.
FeedReading coreError(std::string title, std::string detail) {
    return FeedReading{FeedState::coreError, GlyphState::core,
                       {Span{"FIELD UNAVAILABLE — ", false}, Span{std::move(title), true}},
                       true, std::nullopt, false, false, true, std::move(detail), std::nullopt, std::nullopt};
}

// A starting reading with the collecting glyph and no observed time or proof.
FeedReading starting(std::string detail) {
    return FeedReading{FeedState::starting, GlyphState::collecting, {Span{"Tarsel — STARTING CORE", false}},
                       false, std::nullopt, false, false, false, std::move(detail), std::nullopt, std::nullopt};
}

struct Case {
    const char *name;
    FeedEvidence evidence;
    double now;
    FeedReading expected;
};

// Each case pins evidence and uptime to a whole reading, so a change in precedence or wording
// fails by name.
TEST_F(FeedHealthTest, ReadsEveryRuleExactly) {
    const std::string collectingDetail = "Reading every source since midnight before showing the day.";
    std::vector<Case> cases;

    // Empty evidence at uptime 0 reads as starting, not as an error.
    cases.push_back({"fresh feed", FeedEvidence{}, 0.0,
                     starting("Starting Tarsel's Core. The field appears once it has read every source since midnight.")});
    {
        // A failed or restarting process wins even with a landscape and a contract refusal in the
        // evidence.
        FeedEvidence e = delivered();  // the process rules win over everything the feed learnt
        e.process = CoreProcessState::failed("No Core could be started.", "Reinstall Tarsel.");
        cases.push_back({"failed with remedy", e, 300.0,
                         coreError("CORE UNAVAILABLE", "No Core could be started. Reinstall Tarsel.")});
        e.process = CoreProcessState::failed("No Core could be started.");
        cases.push_back({"failed without remedy", e, 300.0, coreError("CORE UNAVAILABLE", "No Core could be started.")});
        e.process = CoreProcessState::restarting("signal 9");
        e.contractRefusal = "contract x v2";
        // The restarting reason appears in parentheses inside the sentence.
        cases.push_back({"restarting", e, 300.0,
                         coreError("CORE STOPPED", "Tarsel's Core stopped (signal 9) and is being started again.")});
    }
    {
        // With a refusal, a store fault and five failures all present, the refusal wins; removing
        // it lets the store fault win over the failures.
        FeedEvidence e = delivered();
        e.contractRefusal = "the engine refused the landscape";
        e.observation = healthyObservation();
        e.observation->fault = CoreObservation::Fault{"the store refused writes", "Quit Tarsel and open it again."};
        e.consecutiveFailures = 5;
        cases.push_back({"refusal before store lost", e, 201.0,
                         coreError("CORE INCOMPATIBLE",
                                   "The Core serves a landscape this version of Tarsel cannot read: "
                                   "the engine refused the landscape")});
        e.contractRefusal.reset();
        cases.push_back({"store lost before failures", e, 201.0,
                         coreError("STORE LOST", "the store refused writes. Quit Tarsel and open it again. "
                                                 "Nothing observed since this appeared has been saved.")});
    }
    {
        // Three failed rounds outrank the health silence recorded at 150; the last failure text
        // closes the detail.
        FeedEvidence e = delivered();
        e.consecutiveFailures = 3;
        e.lastFailure = "collect answered 500";
        e.healthSilentSince = 150.0;
        cases.push_back({"three failed rounds", e, 201.0,
                         coreError("CORE NOT ANSWERING",
                                   "The last 3 collection rounds failed: collect answered 500.")});
        e.lastFailure.reset();
        // Without a failure text the detail ends in "no answer".
        e.consecutiveFailures = 4;
        cases.push_back({"failures without a text", e, 201.0,
                         coreError("CORE NOT ANSWERING", "The last 4 collection rounds failed: no answer.")});
    }
    {
        // A serving Core that never answered: the reading stays starting below 4 s after
        // servingSince and turns into an error at 4 s exactly.
        FeedEvidence e;
        e.process = CoreProcessState::serving(false);
        e.servingSince = 10.0;
        // 13.9 − 10.0 = 3.9 s, still within the grace.
        cases.push_back({"no answer within 3.9 s", e, 13.9, starting("The Core is running and has not answered yet.")});
        // 14.0 − 10.0 = 4.0 s, so the Core counts as stopped.
        cases.push_back({"no answer after 4 s", e, 14.0,
                         coreError("CORE STOPPED",
                                   "The Core was started but has not answered a health request in 4 s.")});
        // Without servingSince no age can be measured, so even at uptime 1000 the reading stays
        // starting.
        e.servingSince.reset();
        cases.push_back({"serving without a time", e, 1000.0,
                         starting("The Core is running and has not answered yet.")});
    }
    {
        // The silence is recorded at 205 after a landscape at 200.
        FeedEvidence e = delivered();
        e.healthSilentSince = 205.0;
        // At the moment silence is recorded the text already says 3 s, and 4.7 s later it says 7
        // s: the shown age is the elapsed time plus 3 s, with the fraction dropped.
        cases.push_back({"silent at once", e, 205.0,
                         coreError("CORE NOT ANSWERING", "The Core has not answered a health request for 3 s.")});
        cases.push_back({"silent grows", e, 209.7,
                         coreError("CORE NOT ANSWERING", "The Core has not answered a health request for 7 s.")});
        // At uptime 204.5 a silence starting at 205 lies in the future and is ignored, so the
        // reading is live.
        e.lastSuccess = 204.0;
        // Nothing running or waiting gives the quiet glyph and the "nothing running" wording.
        cases.push_back({"silence from the future is ignored", e, 204.5,
                         FeedReading{FeedState::live, GlyphState::quiet, {Span{"FIELD — LIVE · QUIET", false}},
                                     false, "OBSERVED 22:13:20", false, true, false,
                                     "Observing — nothing running. Midnight to now.", "OBSERVED 22:13:20",
                                     std::nullopt}});
    }
    {
        // Serving with a health reply but no landscape yet reads as collecting.
        FeedEvidence e = serving();
        cases.push_back({"collecting without sources", e, 102.0,
                         FeedReading{FeedState::collecting, GlyphState::collecting,
                                     {Span{"FIELD — COLLECTING", false}}, false, std::nullopt, false, false, false,
                                     collectingDetail, std::nullopt, std::nullopt}});
        e.observation = healthyObservation();
        // Sources progress shows as readable over total, here 3 of 7.
        e.observation->sources = CoreObservation::Sources{7, 3};
        cases.push_back({"collecting with progress", e, 102.0,
                         FeedReading{FeedState::collecting, GlyphState::collecting,
                                     {Span{"FIELD — COLLECTING · 3 / 7 SOURCES", false}}, false, std::nullopt, false,
                                     false, false, collectingDetail, std::nullopt, std::nullopt}});
    }
    {
        // A landscape at 200 with two running: 15 s later the field is stale, 14.9 s later still
        // live.
        FeedEvidence e = delivered();
        e.running = 2;
        cases.push_back({"stale at 15 s", e, 215.0,
                         FeedReading{FeedState::stale, GlyphState::stale,
                                     {Span{"FIELD — STALE · LAST OBSERVED 22:13:20", false}}, true, "15 S", true, true,
                                     false,
                                     "The Core answers, but no new state has arrived for 15 s. The field is the "
                                     "world as it was at 22:13:20, not now.",
                                     std::nullopt, std::nullopt}});
        // Without a wall time the observed time becomes the dash; 5,599 − 200 = 5,399 s shows as
        // 89 MIN.
        e.lastSuccessWall.reset();
        cases.push_back({"stale without a wall time, in minutes", e, 200.0 + 5399.0,
                         FeedReading{FeedState::stale, GlyphState::stale,
                                     {Span{"FIELD — STALE · LAST OBSERVED —", false}}, true, "89 MIN", true, true,
                                     false,
                                     "The Core answers, but no new state has arrived for 89 min. The field is the "
                                     "world as it was at —, not now.",
                                     std::nullopt, std::nullopt}});
        e.lastSuccessWall = kWall;
        // Two running gives the work glyph and "2 running"; the window is the default "Midnight to
        // now".
        cases.push_back({"live at 14.9 s", e, 214.9,
                         FeedReading{FeedState::live, GlyphState::work, {Span{"FIELD — LIVE", false}}, false,
                                     "OBSERVED 22:13:20", false, true, false,
                                     "Observing — 2 running. Midnight to now.", "OBSERVED 22:13:20", std::nullopt}});
    }
    {
        // A widened window is named in the title and explained in the detail.
        FeedEvidence e = delivered();
        e.running = 1;
        e.waiting = 2;
        e.window = "LAST 72 HOURS";
        e.observation = healthyObservation();
        // kWall plus 5,000 ms: the OS sample time, not lastSuccessWall, supplies the observed
        // time, which reads 22:13:25.
        e.observation->os.lastSampleAt = 1'700'000'005'000.0;
        // All 7 of 7 readable shows the proof as "7 SOURCES" with no fraction.
        e.observation->sources = CoreObservation::Sources{7, 7};
        cases.push_back({"live, widened, sampled", e, 201.0,
                         FeedReading{FeedState::live, GlyphState::work, {Span{"FIELD — LIVE · LAST 72 HOURS", false}},
                                     false, "OBSERVED 22:13:25", false, true, false,
                                     "Observing — 1 running, 2 waiting. Nothing ran today, so the window was "
                                     "widened to the last 72 hours.",
                                     "OBSERVED 22:13:25", "7 SOURCES"}});
        // Waiting alone still gives the work glyph; the window "TODAY" drops the title suffix and
        // brings back "Midnight to now".
        e.running = 0;
        e.waiting = 1;
        e.window = "TODAY";
        cases.push_back({"only waiting", e, 201.0,
                         FeedReading{FeedState::live, GlyphState::work, {Span{"FIELD — LIVE", false}}, false,
                                     "OBSERVED 22:13:25", false, true, false,
                                     "Observing — 1 waiting. Midnight to now.", "OBSERVED 22:13:25", "7 SOURCES"}});
    }
    {
        // One failing source turns live into sourceError; its name is upper-cased in the failed
        // span and, having no error text, is described as "failing".
        FeedEvidence e = delivered();
        e.observation = healthyObservation();
        e.observation->failingSources = {"codex"};
        cases.push_back({"one failing source", e, 201.0,
                         FeedReading{FeedState::sourceError, GlyphState::source,
                                     {Span{"FIELD — LIVE · SOURCE FAILING — ", false}, Span{"CODEX", true}}, false,
                                     "6 / 7 SOURCES", false, true, false,
                                     "A failing source costs that source and nothing else; the field shows what the "
                                     "others see. codex: failing",
                                     "OBSERVED 22:13:20", "6 / 7 SOURCES"}});
        // Failing sources keep the given order, zed before claude; an error text replaces
        // "failing", and the OS error and a store that is not ok join the list as "processes" and
        // "store".
        e.observation->failingSources = {"zed", "claude"};
        e.observation->errors = {{"claude", "unreadable log"}};
        e.observation->os.lastError = "ps failed";
        e.observation->store = CoreObservation::Store{false, std::nullopt};
        e.observation->sources = CoreObservation::Sources{3, 3};
        // With something running the glyph becomes sourceWork instead of source.
        e.running = 1;
        e.window = "LAST 72 HOURS";
        cases.push_back({"everything failing, busy", e, 201.0,
                         FeedReading{FeedState::sourceError, GlyphState::sourceWork,
                                     {Span{"FIELD — LIVE · LAST 72 HOURS · SOURCE FAILING — ", false},
                                      Span{"ZED, CLAUDE, PROCESSES, STORE", true}},
                                     false, "0 / 3 SOURCES", false, true, false,
                                     "A failing source costs that source and nothing else; the field shows what the "
                                     "others see. zed: failing · claude: unreadable log · processes: ps failed · "
                                     "store: rows Tarsel cannot read are left out of the field",
                                     "OBSERVED 22:13:20", "0 / 3 SOURCES"}});
        e.observation->failingSources.clear();
        e.observation->os.lastError.reset();
        // A store remedy is shown as the store's detail in place of the default text.
        e.observation->store.remedy = "Free some disk space.";
        e.running = 0;
        e.window = "TODAY";
        e.observation->sources.reset();
        cases.push_back({"store with its remedy", e, 201.0,
                         FeedReading{FeedState::sourceError, GlyphState::source,
                                     {Span{"FIELD — LIVE · SOURCE FAILING — ", false}, Span{"STORE", true}}, false,
                                     "6 / 7 SOURCES", false, true, false,
                                     "A failing source costs that source and nothing else; the field shows what the "
                                     "others see. store: Free some disk space.",
                                     "OBSERVED 22:13:20", "6 / 7 SOURCES"}});
    }

    // Each case is checked by text and detail first so a mismatch prints a readable difference
    // before the whole-value comparison.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FeedReading reading = FeedHealth::read(c.evidence, c.now);
        EXPECT_EQ(reading.text(), c.expected.text());
        EXPECT_EQ(reading.detail, c.expected.detail);
        EXPECT_EQ(reading, c.expected);
        // Reading twice with the same input must give the same result; the reading may depend on
        // nothing but evidence and time.
        EXPECT_EQ(FeedHealth::read(c.evidence, c.now), reading) << "the reading must be a pure function";
    }
}

// Ages truncate within a unit: 89.9 s is 89 S, 90 s switches to minutes, and 5,400 s (90 minutes)
// switches to hours.
TEST_F(FeedHealthTest, AgoSwitchesUnitsAtTheirBoundaries) {
    struct {
        double seconds;
        const char *text;
    } cases[] = {{0.0, "0 S"},    {89.9, "89 S"},    {90.0, "1 MIN"},   {5399.0, "89 MIN"},
                 {5400.0, "1 H"}, {7199.0, "1 H"}, {1e300, nullptr}};
    for (const auto &c : cases) {
        // A null text marks an age too large to predict; the test only demands some text.
        if (!c.text) {
            EXPECT_FALSE(FeedHealth::ago(c.seconds).empty());  // absurd ages still give a text
            continue;
        }
        EXPECT_EQ(FeedHealth::ago(c.seconds), c.text) << c.seconds;
    }
}

// Out-of-range Core values must still produce readings: an unshowable sample time gives the dash
// and negative or extreme totals are printed as they are.
TEST_F(FeedHealthTest, OddCoreValuesGiveTextsNotCrashes) {
    FeedEvidence e = delivered();
    e.observation = healthyObservation();
    e.observation->os.lastSampleAt = 1e300;  // beyond any calendar
    e.observation->sources = CoreObservation::Sources{-5, 1};
    FeedReading reading = FeedHealth::read(e, 201.0);
    EXPECT_EQ(reading.observed, "OBSERVED —");
    e.observation->failingSources = {"x"};
    reading = FeedHealth::read(e, 201.0);
    // With one failing source the readable count 1 becomes 0, shown over the negative total.
    EXPECT_EQ(reading.proof, "0 / -5 SOURCES");
    // The smallest int64 is printed in full, with no overflow in the formatting.
    e.observation->sources->total = std::numeric_limits<std::int64_t>::min();
    reading = FeedHealth::read(e, 201.0);
    EXPECT_EQ(reading.proof, "0 / -9223372036854775808 SOURCES");
}

// State raw values are the uppercase shown words; glyph raw values are the identifiers from
// rawValue.
TEST(FeedTypes, RawValuesAreTheShownWords) {
    EXPECT_EQ(rawValue(FeedState::sourceError), "SOURCE ERROR");
    EXPECT_EQ(rawValue(FeedState::coreError), "CORE ERROR");
    EXPECT_EQ(rawValue(FeedState::collecting), "COLLECTING");
    EXPECT_EQ(rawValue(GlyphState::sourceWork), "sourceWork");
    EXPECT_EQ(rawValue(GlyphState::core), "core");
}

// Process states are equal only with the same case and the same payload; a default state is
// starting.
TEST(FeedTypes, ProcessStatesCompareCaseAndPayload) {
    EXPECT_EQ(CoreProcessState(), CoreProcessState::starting());
    EXPECT_EQ(CoreProcessState::serving(true), CoreProcessState::serving(true));
    EXPECT_NE(CoreProcessState::serving(true), CoreProcessState::serving(false));
    EXPECT_NE(CoreProcessState::restarting("exit 1"), CoreProcessState::restarting("exit 2"));
    EXPECT_NE(CoreProcessState::failed("x"), CoreProcessState::failed("x", "y"));
    EXPECT_NE(CoreProcessState::failed("x"), CoreProcessState::restarting("x"));
    EXPECT_EQ(CoreProcessState::failed("x", "y").kind(), CoreProcessState::Case::failed);
}

}  // namespace
}  // namespace tarsel
