// The feed end to end against a Core played by a real HTTP server on loopback.
// Time is injected: the feed's uptime and wall clock are the test's, so a 15-second
// age is a number, not a sleep. Intervals are shortened; the defaults are pinned.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "FeedHealth.hpp"
#include "LiveFeed.hpp"
#include "LocalTimeText.hpp"
#include "support/DrainQueue.hpp"

namespace tarsel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// The test's wallClock maps uptime 1000 to this instant, so a round taken at the starting time
// asks the Core for data up to 1'700'000'000'000 ms.
const system_clock::time_point kWallStart = system_clock::from_time_t(1'700'000'000);  // 22:13:20 UTC

// Builds a healthy health observation. With the default 3 of 7 sources reported, a health answer
// alone reads as collecting ("3 / 7 SOURCES"). The landscape default passes 7 of 7, which is what
// lets it read as live.
json observationJson(int total = 7, int reported = 3) {
    return json{{"ok", true},
                {"failingSources", json::array()},
                {"errors", json::object()},
                {"store", {{"ok", true}}},
                {"os", {{"running", true}}},
                {"sources", {{"total", total}, {"reported", reported}}}};
}

// Wraps an observation in a landscape of contract tarsel.landscape version 1. The running and
// waiting counts become disturbance entries with those statuses. The default of two running is
// what gives the live detail "2 running".
json envelope(const std::string &window, json observation, int running = 2, int waiting = 0) {
    json disturbances = json::array();
    for (int i = 0; i < running; ++i) disturbances.push_back({{"status", "running"}});
    for (int i = 0; i < waiting; ++i) disturbances.push_back({{"status", "waiting"}});
    return json{{"contract", "tarsel.landscape"}, {"version", 1}, {"window", window},
                {"health", std::move(observation)}, {"landscape", {{"disturbances", disturbances}}}};
}

// A Core on loopback whose answers the test changes while the feed runs.
class FakeCore {
public:
    // Holds the from and to query values of one collect request, in milliseconds, as the
    // comparisons with 1'700'000'000'000 show.
    struct Collect {
        std::int64_t from, to;
    };

    // Registers all three handlers before binding and starting the listener thread, so no request
    // can arrive at an unregistered route. Every handler takes mutex_, so the test's changes made
    // through with() are seen whole.
    FakeCore() {
        // Counts each ping and notifies, which wakes waitForHealth. The answer carries pid 4242
        // and the current healthObservation, and is sent with whatever healthStatus the test has
        // set.
        server_.Get("/api/health", [this](const httplib::Request &, httplib::Response &res) {
            std::unique_lock lock(mutex_);
            ++healthCount_;
            changed_.notify_all();
            res.status = healthStatus;
            json body{{"pid", 4242}, {"version", "9.1"}, {"contract", {{"tarsel.landscape", 1}}},
                      {"health", healthObservation}};
            res.set_content(body.dump(), "application/json");
        });
        server_.Get("/api/collect", [this](const httplib::Request &req, httplib::Response &res) {
            std::function<void()> hook;
            {
                std::unique_lock lock(mutex_);
                // While the gate is closed the handler blocks here. The wait releases mutex_, so
                // pings, landscapes and the test's accessors keep working meanwhile.
                changed_.wait(lock, [this] { return gateOpen_; });
                collects_.push_back({std::stoll(req.get_param_value("from")), std::stoll(req.get_param_value("to"))});
                hook = onCollect;
                // Queued statuses are used front first and only then does collectStatus apply. For
                // example, {200, 500} answers 200, then 500, then collectStatus from then on.
                res.status = collectStatuses.empty() ? collectStatus : collectStatuses.front();
                if (!collectStatuses.empty()) collectStatuses.erase(collectStatuses.begin());
                res.set_content(collectBody, "application/json");
                changed_.notify_all();
            }
            // The hook runs after the lock is released, so it may call the feed or the core's
            // locked accessors without deadlocking on mutex_, which is not recursive.
            if (hook) hook();
        });
        server_.Get("/api/landscape", [this](const httplib::Request &, httplib::Response &res) {
            std::unique_lock lock(mutex_);
            ++landscapeCount_;
            res.status = landscapeStatus;
            res.set_content(landscape.dump(), "application/json");
        });
        // Binding to any port lets several FakeCores run at once, as the two-core test needs. The
        // port is known before the listener starts, so url() is valid right after construction.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }

    // Opening the gate first releases any collect handler still waiting on it, so stopping the
    // server and joining its thread are not left behind a blocked request.
    ~FakeCore() {
        openGate();
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Changes answers under the server's lock.
    template <class F> void with(F &&change) {
        std::lock_guard lock(mutex_);
        change(*this);
    }
    void closeGate() { with([](FakeCore &core) { core.gateOpen_ = false; }); }
    // Notifies after opening so that handlers already waiting re-check gateOpen_ at once.
    void openGate() {
        std::lock_guard lock(mutex_);
        gateOpen_ = true;
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, so the test can inspect it while handlers keep
    // appending.
    std::vector<Collect> collects() {
        std::lock_guard lock(mutex_);
        return collects_;
    }
    int healthCount() {
        std::lock_guard lock(mutex_);
        return healthCount_;
    }
    int landscapeCount() {
        std::lock_guard lock(mutex_);
        return landscapeCount_;
    }
    // Waits until the server has answered `count` more health pings than `since`.
    bool waitForHealth(int atLeast) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return healthCount_ >= atLeast; });
    }

    // Answers, read and written under the lock.
    int healthStatus = 200;
    // Defaults to 3 of 7 reported, so a Core that has only answered health reads as still
    // collecting.
    json healthObservation = observationJson();
    int collectStatus = 200;
    std::vector<int> collectStatuses;  // taken one per collect before collectStatus
    std::string collectBody;
    int landscapeStatus = 200;
    // The default landscape has window TODAY, all 7 sources reported and two running disturbances,
    // so a successful round reads "FIELD — LIVE".
    json landscape = envelope("TODAY", observationJson(7, 7));
    std::function<void()> onCollect;  // runs in the handler, outside the lock

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Starts open so that collects answer immediately unless a test closes the gate.
    bool gateOpen_ = true;
    std::vector<Collect> collects_;
    int healthCount_ = 0;
    int landscapeCount_ = 0;
};

// The feed with the test's clocks and short intervals, and a main queue on which the
// callbacks' receivers take their readings, as the application controller does.
class LiveFeedTest : public ::testing::Test {
protected:
    // Forcing UTC makes local-time text and startOfLocalDayMillis come out the same on any
    // machine; for example, the stale text shows 22:13:20.
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // Short intervals keep tests quick. The poll interval is a parameter so that tests can pass 60
    // s to get exactly one collection round within their run.
    LiveFeed::Options options(double poll = 0.02) {
        LiveFeed::Options o;
        o.pollInterval = poll;
        o.healthInterval = 0.02;
        o.healthIntervalCollecting = 0.01;
        o.healthTimeout = 1.0;
        // The feed's clock is the test's `now`, so ages advance only when a test assigns to it,
        // never with real time.
        o.uptime = [this] { return now.load(); };
        // Offsets the wall clock from kWallStart by now minus 1000. For example, now = 1015 gives
        // kWallStart + 15 s.
        o.wallClock = [this] {
            return kWallStart + std::chrono::duration_cast<system_clock::duration>(
                                    std::chrono::duration<double>(now.load() - 1000.0));
        };
        return o;
    }

    // A start time of 990 against now = 1000 is what makes firstLandscapeAt read 10 later. Each
    // round posts a reading to the main queue, so readings are taken on the test thread, and only
    // while it drains the queue.
    void makeFeed(double poll = 0.02) {
        feed = std::make_unique<LiveFeed>(990.0, options(poll));
        feed->setOnRound([this] { main.queue()([this] { takeReading(); }); });
        feed->setOnUnreachable([this] {
            ++unreachable;
            auto evidence = feed->snapshot();  // callbacks run outside the lock
            // The evidence is captured by value at the moment of the callback, so later rounds
            // cannot change what the test inspects.
            main.queue()([this, evidence] { unreachableEvidence.push_back(evidence); });
        });
    }

    // Evaluates the current snapshot at the test's `now`. This lets a test age the same evidence
    // just by moving `now`.
    FeedReading reading() { return FeedHealth::read(feed->snapshot(), now.load()); }

    void takeReading() { readings.push_back(reading()); }

    // Drains the main queue until `done` holds.
    bool until(const std::function<bool()> &done) {
        // Drains in 20 ms calls and checks a 5-second deadline between them. On timeout it returns
        // done()'s last value, so a success that lands at the deadline still counts.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            main.drainUntil(done, 20ms);
            if (std::chrono::steady_clock::now() > deadline) return done();
        }
        return true;
    }
    // Tests the feed's live snapshot while the main queue keeps draining, so round callbacks are
    // still collected during the wait.
    bool untilEvidence(const std::function<bool(const FeedEvidence &)> &done) {
        return until([&] { return done(feed->snapshot()); });
    }

    // Atomic because the feed's own threads read it through uptime and wallClock while the test
    // writes it.
    std::atomic<double> now{1000.0};
    testing::DrainQueue main;
    std::unique_ptr<LiveFeed> feed;
    std::vector<FeedReading> readings;
    std::vector<FeedEvidence> unreachableEvidence;
    // Atomic because onUnreachable increments it on a feed thread. The evidence list, by contrast,
    // is filled only on the test thread through the main queue.
    std::atomic<int> unreachable{0};
};

// Pins the production defaults that the fixture's options override elsewhere in this file.
TEST(LiveFeedDefaults, IntervalsAndThresholdsAreTheRealOnes) {
    LiveFeed feed(12.5);
    EXPECT_EQ(feed.pollInterval(), 4.0);
    EXPECT_EQ(feed.healthIntervalCollecting(), 0.5);
    EXPECT_EQ(feed.healthInterval(), 2.0);
    EXPECT_EQ(feed.healthTimeout(), 3.0);
    EXPECT_EQ(feed.startedAt(), 12.5);
    EXPECT_EQ(FeedHealth::staleAfter, 15.0);
    EXPECT_EQ(FeedHealth::silentAfter, 3.0);
    EXPECT_EQ(FeedHealth::firstReplyWithin, 4.0);
    EXPECT_EQ(FeedHealth::failuresBeforeError, 3);
    EXPECT_EQ(CoreClientLimits{}.collect, 60'000ms);

    // A feed that has never connected has default evidence, whose window is "TODAY", and no
    // client, identity or landscape time.
    EXPECT_EQ(feed.snapshot(), FeedEvidence{});
    EXPECT_EQ(feed.snapshot().window, "TODAY");
    EXPECT_FALSE(feed.currentClient());
    EXPECT_FALSE(feed.coreIdentity());
    EXPECT_FALSE(feed.firstLandscapeAt());
}

TEST_F(LiveFeedTest, ProcessStatesShapeTheEvidence) {
    makeFeed();
    feed->setProcess(CoreProcessState::serving(true));
    // servingSince takes the uptime at the moment serving is reported.
    EXPECT_EQ(feed->snapshot().servingSince, 1000.0);
    now = 1003.0;
    feed->setProcess(CoreProcessState::serving(true));  // a repeat keeps the first time
    EXPECT_EQ(feed->snapshot().servingSince, 1000.0);
    // At 1003 the Core has been serving for 3 s, under the 4 s allowed for a first reply, so it
    // still reads as starting.
    EXPECT_EQ(reading().text(), "Tarsel — STARTING CORE");
    EXPECT_EQ(reading().detail, "The Core is running and has not answered yet.");

    // A restart clears servingSince and lastHealthReply, which makes the reading fall to "core
    // stopped".
    feed->setProcess(CoreProcessState::restarting("exit 3"));
    auto evidence = feed->snapshot();
    EXPECT_FALSE(evidence.servingSince);
    EXPECT_FALSE(evidence.lastHealthReply);
    EXPECT_EQ(evidence.process, CoreProcessState::restarting("exit 3"));
    EXPECT_EQ(reading().text(), "FIELD UNAVAILABLE — CORE STOPPED");
}

TEST_F(LiveFeedTest, FreshStartGoesFromStartingThroughCollectingToLiveThenStale) {
    FakeCore core;
    // With the gate closed the first round cannot finish, so only health answers can produce a
    // reading.
    core.closeGate();  // the Core is still reading its sources: collect waits
    makeFeed(/*poll=*/60.0);
    EXPECT_EQ(reading().state, FeedState::starting);
    EXPECT_EQ(reading().detail,
              "Starting Tarsel's Core. The field appears once it has read every source since midnight.");

    feed->setProcess(CoreProcessState::serving(true));
    feed->connect(core.url());
    ASSERT_TRUE(until([&] { return !readings.empty(); }));  // the first health answer is a round
    // The reading comes from the health observation's 3 of 7 sources; no landscape has arrived
    // yet.
    EXPECT_EQ(readings[0].state, FeedState::collecting);
    EXPECT_EQ(readings[0].text(), "FIELD — COLLECTING · 3 / 7 SOURCES");
    EXPECT_EQ(feed->coreIdentity()->pid, 4242);
    ASSERT_TRUE(feed->currentClient());

    // Opening the gate lets the pending collect answer, so the landscape with 7 of 7 sources and
    // two running produces the live reading.
    core.openGate();
    ASSERT_TRUE(until([&] { return readings.size() >= 2; }));
    EXPECT_EQ(readings[1].state, FeedState::live);
    EXPECT_EQ(readings[1].text(), "FIELD — LIVE");
    EXPECT_EQ(readings[1].detail, "Observing — 2 running. Midnight to now.");
    EXPECT_EQ(readings[1].glyph, GlyphState::work);
    EXPECT_EQ(readings[1].sources, "7 SOURCES");
    EXPECT_EQ(feed->firstLandscapeAt(), 10.0);  // uptime 1000 minus the start at 990

    auto collects = core.collects();
    ASSERT_EQ(collects.size(), 1u);
    // The first collect spans from local (UTC) midnight of the wall start up to the wall time at
    // uptime 1000.
    EXPECT_EQ(collects[0].from, startOfLocalDayMillis(kWallStart));  // nothing collected yet: since midnight
    EXPECT_EQ(collects[0].to, 1'700'000'000'000);

    // Once a landscape has arrived the health answers keep coming, but the reading
    // stays live until it ages; 15 s without a round is stale.
    now = 1014.9;
    EXPECT_EQ(reading().state, FeedState::live);
    // The last round was at 1000 and staleAfter is 15, so 1014.9 is still live and 1015.0 is the
    // first stale value. The proof shows the 15-second age.
    now = 1015.0;
    auto stale = reading();
    EXPECT_EQ(stale.state, FeedState::stale);
    EXPECT_EQ(stale.text(), "FIELD — STALE · LAST OBSERVED 22:13:20");
    EXPECT_EQ(stale.proof, "15 S");
}

TEST_F(LiveFeedTest, ServingCoreThatNeverAnswersReadsCoreStopped) {
    FakeCore core;
    core.with([](FakeCore &c) {
        // A health answer of 500 counts as no reply, and a collect answer of 500 counts as a
        // failed round.
        c.healthStatus = 500;
        c.collectStatus = 500;
    });
    makeFeed(/*poll=*/60.0);  // one round only: a single failure
    feed->setProcess(CoreProcessState::serving(true));
    feed->connect(core.url());
    // Waiting for three pings makes sure several health attempts have failed, not just one.
    ASSERT_TRUE(core.waitForHealth(3));
    ASSERT_TRUE(untilEvidence([](const FeedEvidence &e) { return e.consecutiveFailures == 1; }));
    EXPECT_FALSE(feed->snapshot().lastHealthReply);
    EXPECT_FALSE(feed->snapshot().healthSilentSince) << "silence counts only after an answer";

    // servingSince is 1000 and firstReplyWithin is 4, so 1003.9 is still "not answered yet" and
    // 1004.0 flips to "core stopped".
    now = 1003.9;
    EXPECT_EQ(reading().detail, "The Core is running and has not answered yet.");
    now = 1004.0;
    EXPECT_EQ(reading().text(), "FIELD UNAVAILABLE — CORE STOPPED");
    EXPECT_EQ(reading().detail, "The Core was started but has not answered a health request in 4 s.");
}

TEST_F(LiveFeedTest, FailedPingAfterAnswersReadsCoreNotAnsweringUntilTheNextAnswer) {
    FakeCore core;
    makeFeed(/*poll=*/60.0);
    feed->setProcess(CoreProcessState::serving(true));
    feed->connect(core.url());
    ASSERT_TRUE(untilEvidence([](const FeedEvidence &e) { return e.lastSuccess && e.lastHealthReply; }));
    EXPECT_EQ(reading().state, FeedState::live);

    // Health now fails after earlier answers had arrived, which is what sets healthSilentSince.
    // The collect loop is untouched, with only one round at a poll of 60 s.
    core.with([](FakeCore &c) { c.healthStatus = 503; });
    ASSERT_TRUE(untilEvidence([](const FeedEvidence &e) { return e.healthSilentSince.has_value(); }));
    EXPECT_EQ(reading().text(), "FIELD UNAVAILABLE — CORE NOT ANSWERING");
    EXPECT_EQ(reading().detail, "The Core has not answered a health request for 3 s.");
    // Only the test's clock moves, so the silence shown grows by exactly the amount added here.
    now = now + 2.5;
    EXPECT_EQ(reading().detail, "The Core has not answered a health request for 5 s.");
    EXPECT_EQ(feed->snapshot().consecutiveFailures, 0) << "pings never count as failed rounds";

    // One good answer clears the silence and the reading goes back to live.
    core.with([](FakeCore &c) { c.healthStatus = 200; });
    ASSERT_TRUE(untilEvidence([](const FeedEvidence &e) { return !e.healthSilentSince; }));
    EXPECT_EQ(reading().state, FeedState::live);
}

TEST_F(LiveFeedTest, ThreeFailedRoundsReadCoreNotAnsweringAndASuccessResetsThem) {
    FakeCore core;
    std::mutex atCollectMutex;
    // Holds readings taken on the server thread inside onCollect, so it is guarded by its own
    // mutex.
    std::vector<FeedReading> atCollect;  // the reading while each collect is being answered
    core.with([&](FakeCore &c) {
        // Gives one success, four failures, then collectStatus 200. atCollect[1] is taken during
        // the first failing collect and still shows the success. atCollect[2] and atCollect[3] are
        // taken after one and two recorded failures.
        c.collectStatuses = {200, 500, 500, 500, 500};
        c.onCollect = [&] {
            auto r = reading();
            std::lock_guard lock(atCollectMutex);
            atCollect.push_back(r);
        };
    });
    makeFeed();
    feed->setProcess(CoreProcessState::serving(true));
    feed->connect(core.url());
    // The third and fourth failures each call onUnreachable; waiting for two means both have
    // arrived.
    ASSERT_TRUE(until([&] { return unreachableEvidence.size() >= 2; }));
    // The sixth collect answers 200, which resets the failure count to zero.
    ASSERT_TRUE(untilEvidence([](const FeedEvidence &e) { return e.consecutiveFailures == 0 && e.lastSuccess; }));
    // Stopping and then draining flushes every queued callback before the results are checked
    // under the lock.
    feed->stop();
    main.drain();
    std::lock_guard lock(atCollectMutex);

    // After one and two failures the reading is what the last success gave.
    ASSERT_GE(atCollect.size(), 6u);
    EXPECT_EQ(atCollect[2].state, atCollect[1].state);
    EXPECT_EQ(atCollect[3].text(), atCollect[1].text());

    // The third failure in a row calls onUnreachable, and so does the fourth.
    EXPECT_EQ(unreachable.load(), 2);
    EXPECT_EQ(unreachableEvidence[0].consecutiveFailures, 3);
    EXPECT_EQ(unreachableEvidence[1].consecutiveFailures, 4);
    auto failing = FeedHealth::read(unreachableEvidence[0], now.load());
    EXPECT_EQ(failing.text(), "FIELD UNAVAILABLE — CORE NOT ANSWERING");
    EXPECT_EQ(failing.detail, "The last 3 collection rounds failed: collect answered 500.");
    EXPECT_EQ(reading().state, FeedState::live);
    EXPECT_FALSE(feed->snapshot().lastFailure);
}

TEST_F(LiveFeedTest, StoreRefusingWritesReadsStoreLostUntilARoundWithoutRefusal) {
    FakeCore core;
    // A collect 503 is read as the store refusing writes. The test waits on lastSuccess, and the
    // observation recorded has ok false, store and os up, and no source counts.
    core.with([](FakeCore &c) { c.collectStatus = 503; });  // empty body: the client's own text
    makeFeed(/*poll=*/60.0);
    feed->setProcess(CoreProcessState::serving(true));
    feed->connect(core.url());
    ASSERT_TRUE(untilEvidence([](const FeedEvidence &e) { return e.lastSuccess.has_value(); }));

    auto lost = reading();
    EXPECT_EQ(lost.text(), "FIELD UNAVAILABLE — STORE LOST");
    EXPECT_EQ(lost.detail, "the store refused writes. Quit Tarsel and open it again. "
                           "Nothing observed since this appeared has been saved.");
    auto observation = *feed->snapshot().observation;
    EXPECT_FALSE(observation.ok);
    EXPECT_TRUE(observation.store.ok);
    EXPECT_TRUE(observation.os.running);
    EXPECT_TRUE(observation.failingSources.empty());
    EXPECT_FALSE(observation.sources);

    // Health answers without a fault do not clear it.
    ASSERT_TRUE(core.waitForHealth(core.healthCount() + 2));
    EXPECT_EQ(reading().text(), "FIELD UNAVAILABLE — STORE LOST");

    // A round without a refusal clears it.
    feed->stop();
    core.with([](FakeCore &c) {
        c.collectStatus = 200;
        c.landscape = envelope("TODAY", observationJson(7, 7), 0, 0);
    });
    feed->connect(core.url());
    ASSERT_TRUE(untilEvidence([](const FeedEvidence &e) { return !e.observation->fault; }));
    EXPECT_EQ(reading().text(), "FIELD — LIVE · QUIET");
}

TEST_F(LiveFeedTest, CoreFaultInTheLandscapeIsKeptOverTheFeedsOwn) {
    FakeCore core;
    json faulty = observationJson();
    // When the landscape carries its own fault, its message and remedy win over the feed's text
    // for the 503.
    faulty["fault"] = {{"message", "the disk is full"}, {"remedy", "Free some space."}};
    core.with([&](FakeCore &c) {
        c.collectStatus = 503;
        c.collectBody = R"({"error":"writes refused"})";
        c.landscape = envelope("TODAY", faulty);
    });
    makeFeed(/*poll=*/60.0);
    feed->setProcess(CoreProcessState::serving(true));
    feed->connect(core.url());
    ASSERT_TRUE(untilEvidence([](const FeedEvidence &e) { return e.lastSuccess.has_value(); }));
    EXPECT_EQ(reading().detail,
              "the disk is full. Free some space. Nothing observed since this appeared has been saved.");
}

TEST_F(LiveFeedTest, SourceFailingInTheLandscapeReadsSourceError) {
    FakeCore core;
    json observation = observationJson(7, 7);
    // One of 7 sources is failing, so the proof reads "6 / 7 SOURCES". The failing source's name
    // appears uppercased in a flagged span.
    observation["failingSources"] = {"codex"};
    observation["errors"] = {{"codex", "no such file"}};
    core.with([&](FakeCore &c) {
        c.landscape = envelope("TODAY", observation, 0, 1);
        c.healthObservation = observation;
    });
    makeFeed(/*poll=*/60.0);
    feed->setProcess(CoreProcessState::serving(false));
    feed->connect(core.url());
    ASSERT_TRUE(untilEvidence([](const FeedEvidence &e) { return e.lastSuccess.has_value(); }));
    auto r = reading();
    EXPECT_EQ(r.state, FeedState::sourceError);
    EXPECT_EQ(r.glyph, GlyphState::sourceWork);
    ASSERT_EQ(r.spans.size(), 2u);
    EXPECT_EQ(r.spans[1], (FeedReading::Span{"CODEX", true}));
    EXPECT_EQ(r.proof, "6 / 7 SOURCES");
    EXPECT_EQ(r.detail, "A failing source costs that source and nothing else; the field shows what the others "
                        "see. codex: no such file");
}

TEST_F(LiveFeedTest, WindowOtherThanTodayIsWidenedOnceForTheFeedsLife) {
    FakeCore core;
    // The landscape's window is not TODAY. The feed answers with one 72-hour collect and then
    // keeps collecting forward from there.
    core.with([](FakeCore &c) { c.landscape = envelope("LAST 72 HOURS", observationJson(7, 7), 0, 0); });
    makeFeed();
    feed->setProcess(CoreProcessState::serving(true));
    feed->connect(core.url());
    ASSERT_TRUE(until([&] { return core.collects().size() >= 5; }));
    feed->stop();

    auto collects = core.collects();
    EXPECT_EQ(collects[0].from, startOfLocalDayMillis(kWallStart));
    // 72 h × 3600 s × 1000 ms = 259'200'000. Since `now` never moves, the widened collect ends at
    // the same instant as the first one.
    EXPECT_EQ(collects[1].from, collects[1].to - 259'200'000) << "the one 72-hour collection";
    EXPECT_EQ(collects[1].to, collects[0].to);
    for (std::size_t i = 2; i < collects.size(); ++i) {
        EXPECT_EQ(collects[i].from, collects[i - 1].to) << "later rounds continue from the last window";
    }
    EXPECT_EQ(reading().text(), "FIELD — LIVE · QUIET · LAST 72 HOURS");
    EXPECT_EQ(reading().detail,
              "Observing — nothing running. Nothing ran today, so the window was widened to the last 72 hours.");
}

TEST_F(LiveFeedTest, FailedWideningIsRetriedInALaterRound) {
    FakeCore core;
    core.with([](FakeCore &c) {
        c.landscape = envelope("LAST 72 HOURS", observationJson(7, 7), 0, 0);
        // The first round's today collect succeeds and its widened collect fails.
        c.collectStatuses = {200, 500};  // the widened collect of the first round fails
    });
    makeFeed();
    feed->setProcess(CoreProcessState::serving(true));
    feed->connect(core.url());
    ASSERT_TRUE(until([&] { return core.collects().size() >= 5; }));
    feed->stop();
    auto collects = core.collects();
    int widened = 0;
    // Counts collects spanning exactly 72 hours. The ordinary collects never reach that span,
    // because `now` never moves.
    for (const auto &c : collects) widened += (c.to - c.from == 259'200'000);
    EXPECT_EQ(widened, 2) << "one failed, one retried, then never again";
    // The next round starts at midnight again, which shows that the failed round moved no cursor.
    EXPECT_EQ(collects[2].from, startOfLocalDayMillis(kWallStart)) << "the failed round advanced nothing";
}

TEST_F(LiveFeedTest, RefusedContractAndRefusingEngineReadCoreIncompatible) {
    FakeCore core;
    // Version 2 is refused as a contract mismatch. The test then checks that a refusal is neither
    // a failed round nor a reason to call onUnreachable.
    core.with([](FakeCore &c) { c.landscape["version"] = 2; });
    makeFeed(/*poll=*/60.0);
    feed->setProcess(CoreProcessState::serving(true));
    feed->connect(core.url());
    ASSERT_TRUE(untilEvidence([](const FeedEvidence &e) { return e.contractRefusal.has_value(); }));
    EXPECT_EQ(reading().detail, "The Core serves a landscape this version of Tarsel cannot read: "
                                "contract tarsel.landscape v2; this app reads tarsel.landscape v1");
    EXPECT_EQ(feed->snapshot().consecutiveFailures, 0);
    EXPECT_EQ(unreachable.load(), 0);

    feed->stop();
    core.with([](FakeCore &c) { c.landscape["version"] = 1; });
    std::atomic<int> offered{0};
    // A receiver returning false means the engine did not accept the landscape. That is recorded
    // as a contract refusal, not as success.
    feed->setOnLandscape([&](const LandscapeDelivery &delivery) {
        ++offered;
        EXPECT_FALSE(delivery.json.empty());
        return false;
    });
    feed->connect(core.url());
    ASSERT_TRUE(untilEvidence([](const FeedEvidence &e) { return e.lastSuccess.has_value(); }));
    EXPECT_EQ(offered.load(), 1);
    EXPECT_EQ(feed->snapshot().contractRefusal, "the engine refused the landscape");
    EXPECT_EQ(reading().text(), "FIELD UNAVAILABLE — CORE INCOMPATIBLE");
}

TEST_F(LiveFeedTest, ReceiverThatThrowsNeitherEndsTheLoopsNorCountsAsAccepted) {
    FakeCore core;
    makeFeed();
    std::atomic<int> offered{0};
    // Both receivers throw. The loops must keep going, which is why offered reaching 3 is awaited,
    // and the throw counts as a refusal rather than an acceptance.
    feed->setOnLandscape([&](const LandscapeDelivery &) -> bool {
        ++offered;
        throw std::runtime_error("engine gone");
    });
    feed->setOnRound([] { throw std::runtime_error("receiver gone"); });
    feed->setProcess(CoreProcessState::serving(true));
    feed->connect(core.url());
    ASSERT_TRUE(until([&] { return offered.load() >= 3; }));
    feed->stop();
    EXPECT_EQ(feed->snapshot().contractRefusal, "the engine refused the landscape");
}

TEST_F(LiveFeedTest, ReconnectingToTheSameCoreIsANoOpAndAnotherCoreRestartsTheLoops) {
    FakeCore first;
    FakeCore second;
    // Every collect to the first core fails, so its failure count can show whether reconnecting
    // reset anything.
    first.with([](FakeCore &c) { c.collectStatus = 500; });
    makeFeed(/*poll=*/60.0);
    feed->setProcess(CoreProcessState::serving(true));
    feed->connect(first.url());
    ASSERT_TRUE(untilEvidence([](const FeedEvidence &e) { return e.consecutiveFailures == 1; }));
    auto client = feed->currentClient();
    // Connecting again to the same URL keeps the same client. With a poll of 60 s, a second
    // collect would only appear if a new loop had started.
    feed->connect(first.url());
    feed->connect(first.url());
    EXPECT_EQ(feed->currentClient(), client);
    ASSERT_TRUE(first.waitForHealth(first.healthCount() + 2));
    EXPECT_EQ(first.collects().size(), 1u) << "no second collection loop started";
    EXPECT_EQ(feed->snapshot().consecutiveFailures, 1);

    // Switching cores replaces the client and clears the failure count and lastFailure at once,
    // before any round on the new core.
    feed->connect(second.url());
    EXPECT_NE(feed->currentClient(), client);
    EXPECT_EQ(feed->snapshot().consecutiveFailures, 0);
    EXPECT_FALSE(feed->snapshot().lastFailure);
    ASSERT_TRUE(untilEvidence([](const FeedEvidence &e) { return e.lastSuccess.has_value(); }));
    EXPECT_EQ(second.collects().size(), 1u);
    ASSERT_TRUE(second.waitForHealth(second.healthCount() + 3));
    // The first core's ping count is read once the second core has answered several pings. It must
    // stay fixed over three more of the second core's pings.
    int firstPings = first.healthCount();
    ASSERT_TRUE(second.waitForHealth(second.healthCount() + 3));
    EXPECT_EQ(first.healthCount(), firstPings) << "the old health loop was cancelled";
}

TEST_F(LiveFeedTest, StopEndsRequestsInFlightAndLoopsStaySilent) {
    FakeCore core;
    // Keeping the gate closed leaves a collect hanging in flight when stop is called.
    core.closeGate();  // collect never answers while the gate is closed
    makeFeed();
    feed->setProcess(CoreProcessState::serving(true));
    feed->connect(core.url());
    ASSERT_TRUE(core.waitForHealth(2));
    feed->stop();  // must not wait for the hanging collect
    auto evidence = feed->snapshot();
    EXPECT_EQ(evidence.consecutiveFailures, 0) << "a cancelled round records nothing";
    EXPECT_FALSE(evidence.lastFailure);
    // The 50 ms pause lets a ping already sent reach the server. The 100 ms that follow must add
    // no pings.
    std::this_thread::sleep_for(50ms);  // a ping cancelled in flight may still reach the server
    int pings = core.healthCount();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(core.healthCount(), pings);
    // The fixture member is destroyed here, before the local FakeCore. The core's destructor then
    // opens the gate and releases the hanging collect handler.
    feed.reset();  // destroying a stopped feed is fine too
}

}  // namespace
}  // namespace tarsel
