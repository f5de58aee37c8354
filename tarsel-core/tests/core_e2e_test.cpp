// The real tarsel-core binary in a temporary home: its process contract and every
// endpoint, checked with the records the app decodes with and the engine's reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "TestSupport.hpp"
#include "records/Records.hpp"
#ifdef TARSEL_HAVE_ENGINE_READER
#include "field-engine/landscape.hpp"
#endif

using namespace coretest;
using nlohmann::json;

namespace {

// The Codex fixtures are installed under these rollout file names in the dated sessions folder.
const char *kA = "rollout-2026-01-01T10-00-00-0199aaaa-0000-7000-8000-000000000001.jsonl";
const char *kFork = "rollout-2026-01-01T10-10-00-0199bbbb-0000-7000-8000-000000000002.jsonl";

// A temporary home laid out where the readers look: the Claude project folder, the dated Codex
// sessions folder, and the store under .tarsel; now is taken once and every fixture is placed
// against it.
struct Home {
    TempDir dir;
    std::string home = dir / "home";
    std::string store = home + "/.tarsel/events.db";
    std::string project = home + "/.claude/projects/-home-u-src-alpha";
    std::string codex = home + "/.codex/sessions/2026/01/01";
    std::int64_t now = nowMs();
    Home() { std::filesystem::create_directories(home); }
    // Installs two Claude sessions, a subagent transcript nested under sess-a, an agent file at
    // project level, and the two Codex rollouts.
    void installAll() {
        installFixture("claude/sess-a.jsonl", project + "/sess-a.jsonl", now);
        installFixture("claude/sess-b.jsonl", project + "/sess-b.jsonl", now);
        installFixture("claude/agent-x1.jsonl", project + "/sess-a/subagents/agent-x1.jsonl", now);
        installFixture("claude/agent-old1.jsonl", project + "/agent-old1.jsonl", now);
        installFixture("codex/rollout-a.jsonl", codex + "/" + kA, now);
        installFixture("codex/rollout-fork.jsonl", codex + "/" + kFork, now);
    }
};

struct Started {
    std::unique_ptr<CoreProcess> proc;
    json announcement;
    std::string url;
};

// Always appends --store so the Core uses this home's store; returns with an empty url when there
// is no first line or it is not a JSON object.
Started start(const Home &h, std::vector<std::string> args = {"--desktop"},
              std::map<std::string, std::string> env = {}) {
    Started s;
    args.push_back("--store");
    args.push_back(h.store);
    s.proc = std::make_unique<CoreProcess>(h.home, args, env);
    auto line = s.proc->firstLine();
    if (!line) return s;
    // With exceptions off, bad input yields a discarded value, which fails is_object instead of
    // throwing.
    s.announcement = json::parse(*line, nullptr, false);
    if (s.announcement.is_object() && s.announcement.contains("url")) s.url = s.announcement["url"].get<std::string>();
    return s;
}

std::string collectQuery(std::int64_t from, std::int64_t to) {
    return "/api/collect?from=" + std::to_string(from) + "&to=" + std::to_string(to);
}

// Rows without tokens count zero, so the sum covers only rows that report them.
double logTokens(const tarsel::LogReading &log) {
    double sum = 0;
    for (auto &r : log.rows) sum += r.tokens.value_or(0);
    return sum;
}

#ifdef TARSEL_HAVE_ENGINE_READER
// Without the engine reader compiled in, the check does nothing and the landscape is checked only
// by the app's records.
void expectEngineAccepts(const std::string &body) {
    try {
        (void)field::Landscape::from_json(body);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "the engine refused the landscape: " << e.what();
    }
}
#else
void expectEngineAccepts(const std::string &) {}
#endif

TEST(CoreE2E, ServesEveryEndpointOfItsContract) {
    Home h;
    h.installAll();
    auto core = start(h);
    ASSERT_EQ(core.announcement.value("event", ""), "ready") << core.announcement.dump();
    // The announced url is on the loopback address.
    ASSERT_EQ(core.url.rfind("http://127.0.0.1:", 0), 0u);

    // Discovery file: pid and url, owner-only.
    const std::string discovery = h.store + ".core.json";
    struct stat st {};
    ASSERT_EQ(::stat(discovery.c_str(), &st), 0);
    // Only the owner may read or write the discovery file, which holds the pid and url.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    json disc = json::parse(readFile(discovery));
    EXPECT_EQ(disc["pid"], core.proc->pid());
    EXPECT_EQ(disc["url"], core.url);

    // Health.
    auto health = get(core.url, "/api/health");
    ASSERT_EQ(health.status, 200);
    auto hr = tarsel::decodeBody<tarsel::CoreHealth>(health.body);
    EXPECT_EQ(hr.pid, core.proc->pid());
    EXPECT_EQ(hr.contract.at("tarsel.landscape"), 1);
    EXPECT_EQ(hr.store, std::optional<std::string>(h.store));

    // Only the app's requests, addressed to this address, are answered.
    EXPECT_EQ(get(core.url, "/api/health", false).status, 403);
    const std::string port = core.url.substr(core.url.rfind(':') + 1);
    // Even the app is refused when the Host header names localhost rather than the bound address.
    EXPECT_EQ(get(core.url, "/api/today", true, "localhost:" + port).status, 403);
    EXPECT_EQ(get(core.url, "/", false, "evil.example:" + port).status, 403);
    // The page at the root is served without the app's marking, but only when addressed to the
    // bound address.
    auto page = get(core.url, "/", false);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("TARSEL · "), std::string::npos);

    // Collect, then every reading.
    EXPECT_EQ(get(core.url, "/api/collect?from=x&to=1").status, 400);
    EXPECT_EQ(get(core.url, collectQuery(10, 5)).status, 400);
    // The collect window starts three hours before the home's now.
    const std::int64_t midnight = h.now - 3 * 3600 * 1000;
    ASSERT_EQ(get(core.url, collectQuery(midnight, nowMs())).status, 200);

    auto land = get(core.url, "/api/landscape?window=live");
    ASSERT_EQ(land.status, 200);
    json env = json::parse(land.body);
    EXPECT_EQ(env["contract"], "tarsel.landscape");
    EXPECT_EQ(env["version"], 1);
    EXPECT_TRUE(env["window"] == "TODAY" || env["window"] == "LAST 72 HOURS");
    EXPECT_NO_THROW(tarsel::decodeValue<tarsel::CoreObservation>(env["health"]));
    for (auto &d : env["landscape"]["disturbances"]) EXPECT_TRUE(d["status"].is_string());
    expectEngineAccepts(land.body);

    auto today = get(core.url, "/api/today");
    ASSERT_EQ(today.status, 200);
    auto tr = tarsel::decodeBody<tarsel::TodayReading>(today.body);
    ASSERT_EQ(tr.measures.size(), 5u);
    EXPECT_EQ(tr.measures[0].key, "RUNS");
    // Eight runs come from the installed fixtures, and exactly one of them failed.
    EXPECT_EQ(tr.measures[0].value, "8");
    EXPECT_EQ(tr.failures.size(), 1u);

    auto logBody = get(core.url, "/api/log");
    ASSERT_EQ(logBody.status, 200);
    auto log = tarsel::decodeBody<tarsel::LogReading>(logBody.body);
    EXPECT_EQ(log.rows.size(), 8u);
    EXPECT_EQ(logTokens(log), 4405 + 2400);
    bool failedRowHasFailureId = false;
    for (auto &row : log.rows) {
        // Every log row must be inspectable as a stratum; ids are URL-encoded because they travel
        // in a query string.
        auto ins = get(core.url, "/api/inspect?kind=stratum&id=" + httplib::detail::encode_query_param(row.id));
        ASSERT_EQ(ins.status, 200) << row.id;
        auto in = tarsel::decodeBody<tarsel::Inspection>(ins.body);
        EXPECT_EQ(in.id, row.id);
        // A row that also appears in the field must be inspectable under that kind too.
        if (row.inField) {
            EXPECT_EQ(get(core.url, "/api/inspect?kind=" + *row.inField + "&id=" + httplib::detail::encode_query_param(row.id))
                          .status,
                      200);
        }
        // Only a failed row sets the flag, and with one failure it must match the failure that
        // /api/today reports.
        if (row.status == "failed") failedRowHasFailureId = tr.failures[0].id == row.id;
    }
    EXPECT_TRUE(failedRowHasFailureId);
    const std::string massId = env["landscape"]["masses"][0]["id"];
    EXPECT_EQ(get(core.url, "/api/inspect?kind=mass&id=" + massId).status, 200);
    // An unknown id of a known kind and an unknown kind both give 404.
    EXPECT_EQ(get(core.url, "/api/inspect?kind=mass&id=nobody").status, 404);
    EXPECT_EQ(get(core.url, "/api/inspect?kind=whatever&id=1").status, 404);
    EXPECT_EQ(get(core.url, "/api/activity?query=summary&scope=today").status, 200);

    auto sources = get(core.url, "/api/sources");
    ASSERT_EQ(sources.status, 200);
    auto sr = tarsel::decodeBody<tarsel::SourcesBody>(sources.body);
    std::map<std::string, std::string> presence;
    for (auto &s : sr.sources) presence[s.id] = s.presence;
    EXPECT_EQ(presence["claude"], "observing");
    EXPECT_EQ(presence["codex"], "observing");
    EXPECT_EQ(presence["processes"], "observing");

    // An appended line completes the partial one; a truncated file counts nothing twice.
    appendFile(h.project + "/sess-a.jsonl",
               "}\n" + materialize(R"({"cwd":"/home/u/src/alpha","sessionId":"sess-a","message":{"id":"msg_A5","model":"claude-sonnet-4-5","stop_reason":"end_turn","usage":{"input_tokens":4,"output_tokens":6}},"requestId":"req_A5","type":"assistant","uuid":"a-a6","timestamp":"T-00:01:50"})"
                                   "\n",
                                   h.now));
    // Truncates sess-b to its first line, so the next collect sees a file shorter than the one
    // already read.
    std::string b = readFile(h.project + "/sess-b.jsonl");
    writeFile(h.project + "/sess-b.jsonl", b.substr(0, b.find('\n') + 1));
    ASSERT_EQ(get(core.url, collectQuery(midnight, nowMs())).status, 200);
    log = tarsel::decodeBody<tarsel::LogReading>(get(core.url, "/api/log").body);
    // Nine rows and 10 more tokens come from the one appended response (4 input plus 6 output);
    // the shrunk sess-b neither loses its rows nor adds them again.
    EXPECT_EQ(log.rows.size(), 9u);
    EXPECT_EQ(logTokens(log), 4405 + 2400 + 10);

#ifdef TARSEL_HAVE_ENGINE_READER
    // With nothing new, the next landscape is the same field.
    auto first = field::Landscape::from_json(get(core.url, "/api/landscape?window=live").body);
    // A collect with no new data in between must not change the field.
    ASSERT_EQ(get(core.url, collectQuery(midnight, nowMs())).status, 200);
    auto second = field::Landscape::from_json(get(core.url, "/api/landscape?window=live").body);
    EXPECT_TRUE(field::Landscape::same_field(first, second));
#endif

    // The app closes standard input: the Core ends cleanly and takes its discovery file.
    core.proc->closeStdin();
    EXPECT_EQ(core.proc->wait(10000), std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(discovery));
}

TEST(CoreE2E, ASecondCoreOnTheSameStoreNamesTheFirst) {
    Home h;
    auto first = start(h);
    ASSERT_EQ(first.announcement.value("event", ""), "ready");
    auto second = start(h);
    // The second Core finds the first owning the store, names its url, and exits 0 while the first
    // keeps serving.
    EXPECT_EQ(second.announcement.value("event", ""), "running") << second.announcement.dump();
    EXPECT_EQ(second.url, first.url);
    EXPECT_EQ(second.proc->wait(10000), std::optional<int>(0));
    EXPECT_EQ(get(first.url, "/api/health").status, 200);
}

TEST(CoreE2E, TheWaitForAFrozenOwnerOfTheStoreEndsOnTime) {
    Home h;
    auto first = start(h);
    ASSERT_EQ(first.announcement.value("event", ""), "ready");
    // Stopping the first Core keeps its store lock while it answers nothing, so the second can
    // only wait.
    first.proc->signal(SIGSTOP);  // holds the lock, answers nothing
    const auto began = std::chrono::steady_clock::now();
    Started second;
    second.proc = std::make_unique<CoreProcess>(
        h.home, std::vector<std::string>{"--desktop", "--store", h.store},
        std::map<std::string, std::string>{{"TARSEL_CORE_LOCK_WAIT_MS", "1000"}});
    auto line = second.proc->firstLine(8000);
    const auto waited = std::chrono::steady_clock::now() - began;
    // The first Core is resumed before any assertion, so an early return never leaves it stopped.
    first.proc->signal(SIGCONT);
    ASSERT_TRUE(line) << "no announcement within 8 s of a 1 s wait";
    EXPECT_EQ(json::parse(*line, nullptr, false).value("event", ""), "locked") << *line;
    EXPECT_LT(waited, std::chrono::seconds(4));
}

TEST(CoreE2E, AnotherUsersProcessIsRefusedEverywhere) {
    // asOtherUser needs root to switch users, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "asking as another user needs root";
    Home h;
    h.installAll();
    auto core = start(h);
    ASSERT_EQ(core.announcement.value("event", ""), "ready");
    ASSERT_EQ(get(core.url, collectQuery(0, nowMs())).status, 200);
    const std::string seen = asOtherUser([&] {
        std::string out;
        for (const char *path : {"/api/health", "/api/today", "/api/log", "/"}) {
            const Reply r = get(core.url, path);
            // Records each status, plus " leaked " if the body names the project, so one string
            // shows both refusal and exposure.
            out += std::to_string(r.status) + (r.body.find("alpha") != std::string::npos ? " leaked " : " ");
        }
        return out;
    });
    EXPECT_EQ(seen, "403 403 403 403 ");
    EXPECT_EQ(get(core.url, "/api/health").status, 200);  // the user who runs it is answered
    EXPECT_EQ(get(core.url, "/", false).status, 200);
}

TEST(CoreE2E, EndsCleanlyOnSigtermAndIgnoresStdinWithoutDesktop) {
    Home h;
    // Started by hand through the launch script, which hands it the arguments alone.
    Started core;
    core.proc = std::make_unique<CoreProcess>(h.home, std::vector<std::string>{"--store", h.store},
                                              std::map<std::string, std::string>{}, true);
    auto line = core.proc->firstLine();
    ASSERT_TRUE(line);
    core.announcement = json::parse(*line, nullptr, false);
    core.url = core.announcement.value("url", "");
    ASSERT_EQ(core.announcement.value("event", ""), "ready");
    core.proc->closeStdin();  // started by hand: input does not matter
    // Gives the Core time to react to the closed input before checking that it is still serving.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(get(core.url, "/api/health").status, 200);
    core.proc->signal(SIGTERM);
    EXPECT_EQ(core.proc->wait(10000), std::optional<int>(0));
    // SIGTERM must give exit 0 and remove the discovery file, as closing stdin does in desktop
    // mode.
    EXPECT_FALSE(std::filesystem::exists(h.store + ".core.json"));
}

TEST(CoreE2E, KilledDuringACollectItLosesAndDoublesNothing) {
    Home h;
    // A transcript large enough that a collect takes a moment.
    std::string big;
    // 20,000 prompt and response pairs of 10 tokens each (3 in, 7 out), making the collect long
    // enough to be killed partway.
    const int responses = 20000;
    for (int i = 0; i < responses; ++i) {
        big += materialize(R"({"cwd":"/w/big","sessionId":"big","type":"user","message":{"content":"go"},"uuid":"bu)" +
                               std::to_string(i) + R"(","timestamp":"T-00:50:00"})" "\n",
                           h.now);
        big += materialize(R"({"cwd":"/w/big","sessionId":"big","message":{"id":"msg_)" + std::to_string(i) +
                               R"(","model":"claude-sonnet-4-5","stop_reason":"end_turn","content":[{"type":"text","text":"done and done"}],"usage":{"input_tokens":3,"output_tokens":7}},"requestId":"r)" +
                               std::to_string(i) + R"(","type":"assistant","uuid":"ba)" + std::to_string(i) +
                               R"(","timestamp":"T-00:49:00"})" "\n",
                           h.now);
    }
    writeFile(h.project + "/big.jsonl", big);
    {
        auto core = start(h);
        ASSERT_EQ(core.announcement.value("event", ""), "ready");
        // The request runs on its own thread so the Core can be killed while answering it.
        auto pending = std::async(std::launch::async, [&] { return get(core.url, collectQuery(0, nowMs())); });
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        core.proc->signal(SIGKILL);
        core.proc->wait(10000);
        // The task captures core by reference, so it must finish before the block destroys core.
        pending.wait();
    }
    auto core = start(h);
    ASSERT_EQ(core.announcement.value("event", ""), "ready") << core.announcement.dump();
    ASSERT_EQ(get(core.url, collectQuery(0, nowMs())).status, 200);
    // Two collects after the restart: nothing lost means the first gets all, and nothing doubled
    // means the second adds none.
    ASSERT_EQ(get(core.url, collectQuery(0, nowMs())).status, 200);
    auto log = tarsel::decodeBody<tarsel::LogReading>(get(core.url, "/api/log").body);
    EXPECT_EQ(log.rows.size(), static_cast<std::size_t>(responses));
    // Exactly 20,000 rows and 200,000 tokens, whatever the killed collect had written.
    EXPECT_EQ(logTokens(log), responses * 10.0);
}

TEST(CoreE2E, HealthAnswersWhileCollectsAreUnderWay) {
    Home h;
    h.installAll();
    auto core = start(h);
    ASSERT_EQ(core.announcement.value("event", ""), "ready") << core.announcement.dump();
    // Holding the store's write lock keeps every collect from finishing until we let go.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(h.store.c_str(), &db), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock on the store, so every collect stalls until the
    // rollback.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // More of them than a small server has threads: an app retries a collect that outlasts its timeout.
    std::vector<std::future<Reply>> collects;
    // Twelve collects are more than a small server has threads, so health is answered only if
    // collects cannot take every thread.
    for (int i = 0; i < 12; ++i)
        collects.push_back(std::async(std::launch::async, [&] { return get(core.url, collectQuery(0, nowMs())); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let them reach the Core
    Reply health = get(core.url, "/api/health");
    int pending = 0;
    // A zero wait that times out means that collect was still unanswered when health returned.
    for (auto &c : collects) pending += c.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(json::parse(health.body, nullptr, false).value("pid", 0), core.proc->pid());
    EXPECT_EQ(pending, 12);  // the health answer did not wait for any of them
    // After the rollback releases the lock, each stalled collect must still succeed.
    for (auto &c : collects) EXPECT_EQ(c.get().status, 200);
}

// Permissions do not bind root, so as root the store is made immutable instead.
struct ReadOnlyStore {
    std::string path;
    bool immutable = false;
    // Root ignores permission bits, so chattr +i is tried instead and immutable records whether it
    // worked; other users get mode 0444.
    explicit ReadOnlyStore(std::string p) : path(std::move(p)) {
        if (::geteuid() == 0) immutable = std::system(("chattr +i '" + path + "' 2>/dev/null").c_str()) == 0;
        else ::chmod(path.c_str(), 0444);
    }
    // For root, the store refuses writes only if the immutable flag was set.
    bool holds() const { return ::geteuid() != 0 || immutable; }
    // Clears the flag so the store can be removed with its temporary folder.
    ~ReadOnlyStore() {
        if (immutable) (void)std::system(("chattr -i '" + path + "'").c_str());
    }
};

TEST(CoreE2E, AStoreThatRefusesWritesAnswersCollectWith503) {
    Home h;
    {
        auto core = start(h);
        ASSERT_EQ(core.announcement.value("event", ""), "ready");
        core.proc->closeStdin();
        ASSERT_EQ(core.proc->wait(10000), std::optional<int>(0));
    }
    ReadOnlyStore readOnly(h.store);
    if (!readOnly.holds()) GTEST_SKIP() << "this file system cannot make the store read-only for root";
    auto core = start(h);
    ASSERT_EQ(core.announcement.value("event", ""), "ready") << core.announcement.dump();
    auto r = get(core.url, collectQuery(0, nowMs()));
    EXPECT_EQ(r.status, 503);
    auto refusal = tarsel::decodeBody<tarsel::RefusalBody>(r.body);
    EXPECT_TRUE(refusal.error.has_value());
    auto health = tarsel::decodeBody<tarsel::CoreHealth>(get(core.url, "/api/health").body);
    // The refused write also shows as a fault in health, not only in the collect reply.
    EXPECT_TRUE(health.health.fault.has_value());
}

TEST(CoreE2E, AStoreInAFolderItCannotWriteIsServedReadOnlyWithARemedyThatFits) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the Core as another user needs root";
    Home h;
    h.installAll();
    std::size_t rows = 0;
    {
        auto core = start(h);
        ASSERT_EQ(core.announcement.value("event", ""), "ready");
        ASSERT_EQ(get(core.url, collectQuery(0, nowMs())).status, 200);
        rows = tarsel::decodeBody<tarsel::LogReading>(get(core.url, "/api/log").body).rows.size();
        core.proc->closeStdin();
        ASSERT_EQ(core.proc->wait(10000), std::optional<int>(0));
    }
    ASSERT_GT(rows, 0u);
    // Readable by the other user, writable by nobody but root: the store and its folder.
    for (const std::string &p : {h.dir.path, h.home, h.home + "/.tarsel"})
        std::filesystem::permissions(p, std::filesystem::perms(0755));
    std::filesystem::permissions(h.store, std::filesystem::perms(0644));
    // The trailing true starts this Core as the other user.
    CoreProcess core(h.home, {"--desktop", "--store", h.store}, {}, false, true);
    auto line = core.firstLine();
    ASSERT_TRUE(line);
    json announcement = json::parse(*line, nullptr, false);
    ASSERT_EQ(announcement.value("event", ""), "ready") << *line;
    const std::string url = announcement.value("url", "");
    const std::string seen = asOtherUser([&] {
        json out;
        out["collect"] = get(url, collectQuery(0, nowMs())).status;
        out["health"] = json::parse(get(url, "/api/health").body, nullptr, false);
        out["log"] = json::parse(get(url, "/api/log").body, nullptr, false);
        return out.dump();
    });
    json answers = json::parse(seen);
    EXPECT_EQ(answers["collect"], 503);
    auto health = tarsel::decodeValue<tarsel::CoreHealth>(answers["health"]);
    ASSERT_TRUE(health.health.fault);
    // The remedy must point to TARSEL_STORE, not to moving the store.
    EXPECT_EQ(health.health.fault->remedy.find("Move"), std::string::npos) << health.health.fault->remedy;
    EXPECT_NE(health.health.fault->remedy.find("TARSEL_STORE"), std::string::npos) << health.health.fault->remedy;
    EXPECT_EQ(tarsel::decodeValue<tarsel::LogReading>(answers["log"]).rows.size(), rows);  // what is stored is served
    // No write-ahead log appears beside the store, so it was served without writing.
    EXPECT_FALSE(std::filesystem::exists(h.store + "-wal"));
}

TEST(CoreE2E, AStoreThatIsNotAStoreIsAnnouncedWithARemedy) {
    Home h;
    // 4,096 bytes of 'x' is not a database the Core can open.
    writeFile(h.store, std::string(4096, 'x'));
    auto core = start(h);
    EXPECT_NE(core.announcement.value("event", ""), "ready");
    EXPECT_FALSE(core.announcement.value("message", "").empty());
    EXPECT_FALSE(core.announcement.value("remedy", "").empty());
    EXPECT_EQ(core.proc->wait(10000), std::optional<int>(1));
    // The Core must leave the bad file byte for byte as it was.
    EXPECT_EQ(readFile(h.store), std::string(4096, 'x'));  // left as it was
}

TEST(CoreE2E, AStoreLockedByAStrangerOrABusyPortIsAnnouncedWithARemedy) {
    Home h;
    std::filesystem::create_directories(std::filesystem::path(h.store).parent_path());
    {
        int fd = ::open(h.store.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // The test holds an exclusive flock on the store file, so the Core finds it owned by
        // something that is not a Core.
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        // A 300 ms wait lets the Core give up quickly and announce locked with exit 1.
        auto core = start(h, {"--desktop"}, {{"TARSEL_CORE_LOCK_WAIT_MS", "300"}});
        EXPECT_EQ(core.announcement.value("event", ""), "locked") << core.announcement.dump();
        EXPECT_FALSE(core.announcement.value("remedy", "").empty());
        EXPECT_EQ(core.proc->wait(10000), std::optional<int>(1));
        ::close(fd);
    }
    auto first = start(h);
    ASSERT_EQ(first.announcement.value("event", ""), "ready");
    Home other;
    const std::string port = first.url.substr(first.url.rfind(':') + 1);
    // A second home with its own store, but asked for the first Core's port, so only the port
    // conflicts.
    auto second = start(other, {"--desktop", "--port", port});
    EXPECT_EQ(second.announcement.value("event", ""), "error") << second.announcement.dump();
    EXPECT_NE(second.announcement.value("message", "").find(port), std::string::npos);
    EXPECT_FALSE(second.announcement.value("remedy", "").empty());
}

TEST(CoreE2E, GarbageInEverySourceNeverStopsTheCore) {
    Home h;
    std::string hostile = materialize(fixtureText("bad/hostile.jsonl"), h.now);
    // Adds a 5 MiB user message and a 2 MiB line of open braces to the hostile fixture.
    hostile += "{\"type\":\"user\",\"message\":{\"content\":\"" + std::string(5 << 20, 'Z') + "\"}}\n";
    hostile += std::string(2 << 20, '{') + "\n";
    writeFile(h.project + "/hostile.jsonl", hostile);
    writeFile(h.project + "/sess-a/subagents/agent-bad.jsonl", hostile);
    writeFile(h.codex + "/rollout-2026-01-01T00-00-00-bad.jsonl", hostile);
    // Bytes that are not valid UTF-8 in an archived Codex session.
    writeFile(h.home + "/.codex/archived_sessions/rollout-x.jsonl", std::string("\xff\xfe\x00\x01", 4) + "\n");
    auto core = start(h);
    ASSERT_EQ(core.announcement.value("event", ""), "ready");
    EXPECT_EQ(get(core.url, collectQuery(0, nowMs())).status, 200);
    for (const char *path : {"/api/today", "/api/log", "/api/sources", "/api/landscape?window=live"}) {
        auto r = get(core.url, path);
        EXPECT_EQ(r.status, 200) << path;
    }
    expectEngineAccepts(get(core.url, "/api/landscape?window=live").body);
    // Hostile requests.
    EXPECT_EQ(get(core.url, "/api/inspect?kind=" + std::string(2000, 'k') + "&id=%00%ff").status, 404);
    // A 100,000-character query gives 414, the status for a request URI that is too long.
    EXPECT_EQ(get(core.url, "/api/inspect?kind=" + std::string(100000, 'k')).status, 414);
    // A from too large for 64 bits and a negative from are both 400.
    EXPECT_EQ(get(core.url, "/api/collect?from=99999999999999999999999&to=1").status, 400);
    EXPECT_EQ(get(core.url, "/api/collect?from=-5&to=1").status, 400);
    EXPECT_EQ(get(core.url, "/api/landscape?window=week").status, 400);
    EXPECT_EQ(get(core.url, "/api/health").status, 200);
    core.proc->closeStdin();
    EXPECT_EQ(core.proc->wait(10000), std::optional<int>(0));
}

TEST(CoreE2E, TheDemoShowsThreeMoreMachinesAsItsOwnSource) {
    Home h;
    // TARSEL_CORE_DEMO adds three machines beside this one: 4 masses in all, with one coupling.
    auto core = start(h, {"--desktop"}, {{"TARSEL_CORE_DEMO", "1"}});
    ASSERT_EQ(core.announcement.value("event", ""), "ready");
    ASSERT_EQ(get(core.url, collectQuery(0, nowMs())).status, 200);
    auto land = get(core.url, "/api/landscape?window=live");
    json env = json::parse(land.body);
    EXPECT_EQ(env["landscape"]["masses"].size(), 4u);
    EXPECT_EQ(env["landscape"]["couplings"].size(), 1u);
    expectEngineAccepts(land.body);
    auto sr = tarsel::decodeBody<tarsel::SourcesBody>(get(core.url, "/api/sources").body);
    bool demo = false;
    // The demo machines appear under their own source id, demo.
    for (auto &s : sr.sources) demo |= s.id == "demo";
    EXPECT_TRUE(demo);
}

}  // namespace
