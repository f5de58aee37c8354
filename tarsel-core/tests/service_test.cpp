// The service behind the endpoints, in process: what a refusing store and absent
// agents look like in the answers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "TestSupport.hpp"
#include "clock.hpp"
#include "core_service.hpp"
#include "readings.hpp"
#include "records/Records.hpp"

using namespace tarsel::core;
using coretest::TempDir;

namespace {

// Everything a test touches sits under its own temporary directory; the agent roots need not
// exist, which the sources test relies on.
CoreConfig configFor(const TempDir &dir) {
    CoreConfig c;
    c.storePath = dir / "events.db";
    c.claudeRoots = {dir / "claude"};
    c.codexHomes = {dir / "codex"};
    c.host = {"m-host", "host", "desktop", false};
    return c;
}

TEST(CoreServiceTest, AStoreThatRefusesWritesAnswers503AndReportsTheFault) {
    TempDir dir;
    { Store create(dir / "events.db"); }
    // The writable Store in the block above creates the database, which is then reopened
    // read-only, so refresh succeeds and only collect's writes are refused.
    CoreService service(configFor(dir), std::make_unique<Store>(dir / "events.db", Store::Access::readOnly));
    service.refresh();
    Answer a = service.collect(0, coretest::nowMs());
    EXPECT_EQ(a.status, 503);
    auto refusal = tarsel::decodeBody<tarsel::RefusalBody>(a.body);
    ASSERT_TRUE(refusal.error);
    EXPECT_NE(refusal.error->find("read-only"), std::string::npos);
    auto health = tarsel::decodeBody<tarsel::CoreHealth>(service.health().body);
    ASSERT_TRUE(health.health.fault);
    EXPECT_FALSE(health.health.store.ok);
    EXPECT_FALSE(health.health.ok);
    // Readings still answer from what the store holds.
    EXPECT_EQ(service.today().status, 200);
    EXPECT_EQ(service.landscape().status, 200);
}

// Runs twice, once deleting the database and once replacing it with an empty file; either way
// collect answers 503 and the fault names the path.
TEST(CoreServiceTest, AStoreDeletedOrReplacedWhileServingIsReportedLostAndNotWrittenTo) {
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "deleted");
        TempDir dir;
        CoreService service(configFor(dir), std::make_unique<Store>(dir / "events.db"));
        service.refresh();
        ASSERT_EQ(service.collect(0, coretest::nowMs()).status, 200);
        // The -wal and -shm companions go too, so nothing of the old database is left to reopen.
        for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir / (std::string("events.db") + suffix));
        if (replaced) coretest::writeFile(dir / "events.db", "");
        Answer a = service.collect(0, coretest::nowMs());
        EXPECT_EQ(a.status, 503);
        auto health = tarsel::decodeBody<tarsel::CoreHealth>(service.health().body);
        ASSERT_TRUE(health.health.fault);
        EXPECT_NE(health.health.fault->message.find(dir / "events.db"), std::string::npos);
        EXPECT_FALSE(health.health.ok);
        // A deleted database stays deleted, so the service did not recreate it.
        EXPECT_EQ(std::filesystem::exists(dir / "events.db"), replaced);
        if (replaced) {
            // The empty replacement is still empty, so nothing was written into it.
            EXPECT_EQ(coretest::readFile(dir / "events.db"), "");
        }
        EXPECT_EQ(service.today().status, 200);  // what it holds is still served
    }
}

// Four threads call collect at once, then the main thread once more; collectThreads must count a
// single thread across all five calls.
TEST(CoreServiceTest, CollectsAskedFromManyThreadsRunOnOne) {
    // Readers keep parsing memory per thread: collects spread over the server's threads
    // would keep it many times over.
    TempDir dir;
    CoreService service(configFor(dir), std::make_unique<Store>(dir / "events.db"));
    service.refresh();
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i)
        askers.emplace_back([&] { EXPECT_EQ(service.collect(0, coretest::nowMs()).status, 200); });
    for (auto &t : askers) t.join();
    EXPECT_EQ(service.collect(0, coretest::nowMs()).status, 200);
    EXPECT_EQ(service.collectThreads(), 1u);
}

TEST(CoreServiceTest, SourcesSayWhetherEachAgentIsHereAndHasData) {
    TempDir dir;
    // A projects directory with no logs makes claude installed-no-data, while the missing codex
    // home makes it absent.
    std::filesystem::create_directories(dir / "claude/projects");  // installed, nothing written yet
    CoreService service(configFor(dir), std::make_unique<Store>(dir / "events.db"));
    service.refresh();
    auto before = tarsel::decodeBody<tarsel::CoreHealth>(service.health().body);
    ASSERT_TRUE(before.health.sources);
    // Before any collect no source has reported yet.
    EXPECT_EQ(before.health.sources->reported, 0);
    ASSERT_EQ(service.collect(0, coretest::nowMs()).status, 200);
    auto body = tarsel::decodeBody<tarsel::SourcesBody>(service.sources().body);
    std::map<std::string, std::string> presence;
    for (auto &s : body.sources) presence[s.id] = s.presence;
    EXPECT_EQ(presence["claude"], "installed-no-data");
    EXPECT_EQ(presence["codex"], "absent");
    EXPECT_EQ(presence["processes"], "observing");
    auto health = tarsel::decodeBody<tarsel::CoreHealth>(service.health().body);
    EXPECT_TRUE(health.health.ok);
    // After one collect every source has reported, so reported equals total.
    EXPECT_EQ(health.health.sources->reported, health.health.sources->total);
    EXPECT_TRUE(health.health.os.running);
    EXPECT_TRUE(health.health.os.lastSampleAt);
}

TEST(CoreServiceTest, AnUnreadableProcessTableIsReportedThroughTheSampler) {
    TempDir dir;
    auto config = configFor(dir);
    config.procRoot = dir / "no-proc";
    CoreService service(config, std::make_unique<Store>(dir / "events.db"));
    service.refresh();
    ASSERT_EQ(service.collect(0, coretest::nowMs()).status, 200);
    auto h = tarsel::decodeBody<tarsel::CoreHealth>(service.health().body).health;
    ASSERT_TRUE(h.os.lastError);
    EXPECT_TRUE(h.failingSources.empty());  // the app adds PROCESSES itself from os.lastError
    ASSERT_TRUE(h.failing);
    EXPECT_EQ(h.failing->at("processes").rounds, 1);
    EXPECT_FALSE(h.ok);
}

// Enough runs that the LOG comes in several pieces, the latest in the FIELD; texts that
// need escaping, one that is not UTF-8.
void storeRuns(const TempDir &dir, std::int64_t from, std::int64_t now) {
    Store store(dir / "events.db");
    store.begin();
    for (int s = 0; s < 3; ++s)
        store.upsertSession({"s" + std::to_string(s), "claude", "", "m-host",
                             "/w/\"quoted\" \xc3\xa9" + std::to_string(s) + (s == 2 ? "\xff" : ""), "",
                             "/logs/s.jsonl", from, now - 1000});
    // 900 prompts 4 s apart span from to from + 3596 s, inside the hour the tests pass as from;
    // each gets a token row 500 ms later, alternating between two models, with output equal to i.
    for (int i = 0; i < 900; ++i) {
        const std::string session = "s" + std::to_string(i % 3);
        store.addEvent({"claude", "prompt", "p" + std::to_string(i), session, from + i * 4000, 0, ""});
        TokenRow t;
        t.source = "claude";
        t.key = "t" + std::to_string(i);
        t.session = session;
        t.ts = from + i * 4000 + 500;
        t.model = i % 2 ? "m-one" : "m-two";
        t.output = i;
        t.stop = "end_turn";
        store.addTokens(t);
    }
    // All sessions, events and tokens go in one transaction.
    store.commit();
}

// log() answers with a stream; text() drains it, and the bytes must equal encoding logReading of
// the current Model in one piece.
TEST(CoreServiceTest, TheStreamedLogIsTheLogReadingOfTheModel) {
    TempDir dir;
    const std::int64_t now = coretest::nowMs(), from = now - 60 * 60 * 1000;
    storeRuns(dir, from, now);
    CoreService service(configFor(dir), std::make_unique<Store>(dir / "events.db"));
    service.refresh();
    Answer a = service.log();
    ASSERT_TRUE(a.stream);
    const std::string body = a.text();
    const auto model = service.model();
    EXPECT_EQ(body, tarsel::encodeRecord(logReading(*model)));
    auto log = tarsel::decodeBody<tarsel::LogReading>(body);
    ASSERT_EQ(log.rows.size(), 900u);
    // Rows run newest first, so the last prompt written comes first.
    EXPECT_EQ(log.rows.front().id, "claude:p899");
    EXPECT_EQ(log.rows.back().id, "claude:p0");
    // 3 × 64 × 1024 = 196608 bytes, a lower bound on the body's size.
    EXPECT_GT(body.size(), 3u * 64 * 1024);
    EXPECT_TRUE(log.rows.front().inField);
    EXPECT_FALSE(log.rows.back().inField);
}

// After the first piece the reader stalls; a weak_ptr to the Model then tells whether the open
// stream still pins it once collect swaps in a new one.
TEST(CoreServiceTest, ASlowLogReaderKeepsNoOldModelAliveAndGetsEveryRowOnce) {
    TempDir dir;
    const std::int64_t now = coretest::nowMs(), from = now - 60 * 60 * 1000;
    storeRuns(dir, from, now);
    CoreService service(configFor(dir), std::make_unique<Store>(dir / "events.db"));
    service.refresh();
    Answer a = service.log();
    std::string body;
    ASSERT_TRUE(a.stream(body));  // the first piece, then the reader stalls
    std::weak_ptr<const Model> before = service.model();

    // Collects meanwhile: one with a run that started before the rows still to come, so
    // the rest of the LOG shows it, one with a new run, one with nothing new.
    const std::string project = dir / "claude/projects/-w-p";
    std::filesystem::create_directories(project);
    auto prompt = [&](const std::string &uuid, std::int64_t at) {
        coretest::appendFile(project + "/late.jsonl",
                             R"({"cwd":"/w/p","sessionId":"late","type":"user","message":{"content":"go"},"uuid":")" + uuid +
                                 R"(","timestamp":")" + isoUtc(at) + "\"}\n");
    };
    // Two seconds after from, this run falls between p0 and p1, among rows not yet streamed, so
    // the rest of the log must include it.
    prompt("early", from + 2000);
    ASSERT_EQ(service.collect(from, coretest::nowMs()).status, 200);
    EXPECT_TRUE(before.expired()) << "the stalled reader holds the Model it began with";
    // This run is newer than the rows already sent, so it must not appear; hence 901 rows, the 900
    // plus early.
    prompt("new", coretest::nowMs());
    ASSERT_EQ(service.collect(from, coretest::nowMs()).status, 200);
    // A third collect with nothing new must not disturb the stream either.
    ASSERT_EQ(service.collect(from, coretest::nowMs()).status, 200);

    // Drains the remaining pieces into body.
    while (a.stream(body)) {
    }
    const auto log = tarsel::decodeBody<tarsel::LogReading>(body);
    std::set<std::string> ids;
    for (auto &r : log.rows) ids.insert(r.id);
    EXPECT_EQ(ids.size(), log.rows.size()) << "a row came twice";
    EXPECT_EQ(log.rows.size(), 901u);
    EXPECT_TRUE(ids.count("claude:p0") && ids.count("claude:p899") && ids.count("claude:early"));
    // Across the pieces, rows stay ordered by start time, newest first.
    for (std::size_t i = 1; i < log.rows.size(); ++i) EXPECT_GE(log.rows[i - 1].startedAt, log.rows[i].startedAt);
}

// A new line in a session file the Model already read updates it in place, so the shared Model
// stays the same object; a new session file forces a rebuild and the old Model expires.
TEST(CoreServiceTest, ANewLineOfAKnownSessionIsReadInPlaceWithoutBuildingTheDayAgain) {
    TempDir dir;
    const std::string project = dir / "claude/projects/-w-p";
    std::filesystem::create_directories(project);
    auto prompt = [&](const std::string &session, const std::string &uuid) {
        coretest::appendFile(project + "/" + session + ".jsonl",
                             R"({"cwd":"/w/p","sessionId":")" + session +
                                 R"(","type":"user","message":{"content":"go"},"uuid":")" + uuid +
                                 R"(","timestamp":")" + isoUtc(coretest::nowMs() - 1000) + "\"}\n");
    };
    prompt("s", "one");
    CoreService service(configFor(dir), std::make_unique<Store>(dir / "events.db"));
    service.refresh();
    ASSERT_EQ(service.collect(0, coretest::nowMs()).status, 200);
    const std::weak_ptr<const Model> built = service.model();
    // Run ids are the source joined to the prompt's uuid.
    ASSERT_TRUE(built.lock()->run("claude:one"));

    prompt("s", "two");
    ASSERT_EQ(service.collect(0, coretest::nowMs()).status, 200);
    EXPECT_EQ(built.lock(), service.model()) << "the day was built again for one line";
    EXPECT_TRUE(service.model()->run("claude:two"));
    EXPECT_EQ(tarsel::decodeBody<tarsel::LogReading>(service.log().text()).rows.size(), 2u);

    // A session the Model has not read yet is another matter: the day is built again.
    prompt("t", "three");
    // A collect that sees the new session file replaces the Model, so the weak_ptr from the first
    // build expires.
    ASSERT_EQ(service.collect(0, coretest::nowMs()).status, 200);
    EXPECT_TRUE(built.expired());
    EXPECT_TRUE(service.model()->run("claude:three"));
    EXPECT_EQ(tarsel::decodeBody<tarsel::LogReading>(service.log().text()).rows.size(), 3u);
}

TEST(CoreServiceTest, ReadersDuringABigDaysRebuildSeeTheWholeDayNeverAnEmptyOne) {
    TempDir dir;
    auto config = configFor(dir);
    config.bigDayRuns = 1;  // every day is big: each collect that adds rows lets the Model go first
    const std::string project = dir / "claude/projects/-w-p";
    std::filesystem::create_directories(project);
    int lines = 0;
    // Each call appends one prompt with a fresh uuid stamped a minute ago.
    auto prompt = [&] {
        std::ofstream(project + "/s.jsonl", std::ios::app)
            << R"({"cwd":"/w/p","sessionId":"s","type":"user","message":{"content":"go"},"uuid":"u-)" << lines++
            << R"(","timestamp":")" << tarsel::core::isoUtc(coretest::nowMs() - 60000) << "\"}\n";
    };
    for (int i = 0; i < 5; ++i) prompt();
    CoreService service(config, std::make_unique<Store>(dir / "events.db"));
    service.refresh();
    ASSERT_EQ(service.collect(0, coretest::nowMs()).status, 200);
    ASSERT_EQ(tarsel::decodeBody<tarsel::LogReading>(service.log().text()).rows.size(), 5u);

    // Three readers loop over log and today while 20 collects each add a line and rebuild; the
    // first 5 rows existed before they started, so a log with fewer rows counts as a reader having
    // seen an empty or partial day.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, short_{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                const auto log = tarsel::decodeBody<tarsel::LogReading>(service.log().text());
                if (log.rows.size() < 5) ++short_;
                (void)tarsel::decodeBody<tarsel::TodayReading>(service.today().body);
                ++reads;
            }
        });
    for (int i = 0; i < 20; ++i) {
        prompt();
        ASSERT_EQ(service.collect(0, coretest::nowMs()).status, 200);
    }
    while (reads < 20) std::this_thread::yield();
    // The yield loop above waits for at least 20 reads, so the readers overlapped the collects
    // before they are stopped.
    done = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(short_, 0);
    // 5 lines before the readers plus 20 during them gives 25.
    EXPECT_EQ(tarsel::decodeBody<tarsel::LogReading>(service.log().text()).rows.size(), 25u);
}

}  // namespace
