// The supervisor against real child processes (the stand-in Core) and real loopback
// servers, with short delays and ports of the tests' own.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "CoreClient.hpp"
#include "CoreLog.hpp"
#include "CoreSupervisor.hpp"
#include "support/DrainQueue.hpp"
#include "support/SupervisorKit.hpp"

using namespace tarsel;
using namespace tarsel::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One call of the supervisor's change callback, as state plus URL. The defaulted == compares both,
// so a whole run can be checked with a single EXPECT_EQ on the vector of reports.
struct Report {
    CoreProcessState state;
    std::optional<std::string> url;
    bool operator==(const Report &) const = default;
};

// Lets gtest print a Report in failure messages. Each state kind is printed with its payload
// (owned flag, reason, or reason and remedy, with "-" for no remedy), followed by the URL or "-"
// when there is none.
std::ostream &operator<<(std::ostream &out, const Report &r) {
    switch (r.state.kind()) {
    case CoreProcessState::Case::starting: out << "starting"; break;
    case CoreProcessState::Case::serving: out << "serving(owned=" << r.state.asServing()->owned << ")"; break;
    case CoreProcessState::Case::restarting: out << "restarting(" << r.state.asRestarting()->reason << ")"; break;
    case CoreProcessState::Case::failed:
        out << "failed(" << r.state.asFailed()->reason << " | " << r.state.asFailed()->remedy.value_or("-") << ")";
        break;
    }
    return out << " " << r.url.value_or("-");
}

// Builders for expected reports. Only serving carries a URL, so comparing with starting,
// restarting or failed also checks that no URL was reported alongside them.
Report starting() { return {CoreProcessState::starting(), std::nullopt}; }
Report serving(bool owned, std::string url) { return {CoreProcessState::serving(owned), std::move(url)}; }
Report restarting(std::string reason) { return {CoreProcessState::restarting(std::move(reason)), std::nullopt}; }
Report failed(std::string reason, std::optional<std::string> remedy) {
    return {CoreProcessState::failed(std::move(reason), std::move(remedy)), std::nullopt};
}

// True only when the pid is neither an unreaped child of this process (waitpid fails with ECHILD)
// nor any live process (signal 0 fails with ESRCH). If this waitpid reaps the child itself, it
// returns the pid and this call answers false; only a later call sees ECHILD.
bool gone(pid_t pid) {
    errno = 0;
    // errno is cleared first, so a leftover ECHILD from an earlier call cannot make a running
    // child look reaped.
    bool reaped = ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
    // errno is read only when kill failed, because the && stops at a successful kill.
    return reaped && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Polls every 10 ms until the deadline, then checks once more, so a process that ends just at the
// deadline still counts as gone.
bool goneWithin(pid_t pid, std::chrono::milliseconds within) {
    for (auto deadline = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < deadline;) {
        if (gone(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return gone(pid);
}

// A Core's health endpoint (and whatever else a test adds) on a loopback port.
std::unique_ptr<LoopbackServer> healthServer(int pid, std::string version = "test-core 2",
                                             json contract = {{"tarsel.landscape", 1}},
                                             std::atomic<int> *hits = nullptr) {
    // Serves /api/health with healthBody built from the given pid, version and contract. The
    // handler captures by value, including the hits pointer, so the counter must outlive the
    // server; a test can then prove the endpoint was never asked.
    auto server = std::make_unique<LoopbackServer>();
    server->server().Get("/api/health", [=](const httplib::Request &, httplib::Response &res) {
        if (hits) ++*hits;
        res.set_content(healthBody(pid, version, contract).dump(), "application/json");
    });
    // The server is started before it is handed back, so callers can write its url into a
    // discovery file at once.
    server->run();
    return server;
}

// An older Core: it answers the machine probe and names its store, but has no health.
void serveOlderCore(httplib::Server &server, std::string storePath, std::atomic<int> *probes = nullptr) {
    // Only type=machine with id=probe gets the machine detail; every other query gets 404. Every
    // request is counted, matching or not.
    server.Get("/api/detail", [=](const httplib::Request &req, httplib::Response &res) {
        if (probes) ++*probes;
        if (req.get_param_value("type") != "machine" || req.get_param_value("id") != "probe") {
            res.status = 404;
            return;
        }
        res.set_content(json{{"type", "machine"}, {"events", json::array()}}.dump(), "application/json");
    });
    // The store path is returned exactly as given, so any normalising is left to the supervisor.
    server.Get("/api/state", [=](const httplib::Request &, httplib::Response &res) {
        res.set_content(json{{"store", {{"path", storePath}}}}.dump(), "application/json");
    });
}

// Each test gets its own scratch directory, the queue the supervisor posts to, and the list of
// reports the callback records.
class Supervisor : public ::testing::Test {
protected:
    ScratchDir dir;
    DrainQueue queue;
    std::vector<Report> reports;
    // Being declared last, the supervisor is destroyed first, while the queue and the reports
    // vector its callback writes into still exist.
    std::unique_ptr<CoreSupervisor> supervisor;  // last: goes before what it reports to

    // The app's log directory exists; the supervisor only makes it before a launch.
    void SetUp() override { std::filesystem::create_directories(log().parent_path()); }

    std::string store() const { return (dir / "events.db").string(); }
    std::filesystem::path log() const { return dir / "logs" / "core.log"; }
    // The remedy that failures carry when the Core names none. Tests compare it whole, path
    // included.
    std::string seeLog() const { return "See " + log().string() + "."; }
    std::filesystem::path script() const { return dir / "core-launch.json"; }
    std::filesystem::path counter() const { return dir / "launches"; }
    // The exact environment handed to a launched Core. The first test checks that the child saw
    // this and nothing else.
    CoreSupervisor::Environment environment() const {
        return {{"HOME", dir.path().string()}, {"TARSEL_MARK", "from the app"}};
    }

    // Short delays so that watching, restart backoff and stopping take moments instead of the
    // product's seconds.
    static CoreSupervisor::Tuning fast() {
        CoreSupervisor::Tuning t;
        // Generous request limits: refused connections fail at once anyway, and a
        // loaded machine must not turn a slow answer into a missing one.
        t.healthTimeout = 3s;
        t.firstLineTimeout = 10s;
        t.scanProbeTimeout = 2s;
        t.watchProbeTimeout = 2s;
        t.stateTimeout = 3s;
        // Older Cores are re-probed every 50 ms, so a test waiting for one to go away finishes
        // quickly.
        t.watchInterval = 0.05s;
        // With stop(0.2s), the kill comes after 0.2 + 0.3 = 0.5 s, the figure the stop test
        // expects in the log.
        t.terminateGrace = 0.3s;
        // Restart delays are measured in 10 ms units, so the crash loop reaches its sixth stop
        // fast.
        t.restart.unit = 0.01s;
        // A single free port with nothing on it, so the older-Core scan finds nothing unless a
        // test supplies its own ports.
        t.olderCorePorts = {freePort()};
        return t;
    }

    // The stand-in Core behaves as `behaviour` says (see fakes/supervised_core.cpp);
    // every launch is counted.
    void make(std::optional<json> behaviour, std::optional<std::string> explicitURL = std::nullopt,
              CoreSupervisor::Tuning tuning = fast()) {
        std::optional<CoreSupervisor::Bundled> bundled;
        if (behaviour) {
            (*behaviour)["count"] = counter().string();
            writeText(script(), behaviour->dump());
            bundled = CoreSupervisor::Bundled{fakeCore(), script()};
        }
        makeWith(bundled, std::move(explicitURL), std::move(tuning));
    }

    // Assigning replaces any earlier supervisor, destroying it. The callback records each change
    // into reports, which await and settle watch while draining the queue.
    void makeWith(std::optional<CoreSupervisor::Bundled> bundled, std::optional<std::string> explicitURL,
                  CoreSupervisor::Tuning tuning) {
        supervisor = std::make_unique<CoreSupervisor>(store(), log(), std::move(bundled), std::move(explicitURL),
                                                      environment(), queue.queue(), std::move(tuning));
        supervisor->setOnChange([this](const CoreProcessState &state, const std::optional<std::string> &url) {
            reports.push_back({state, url});
        });
    }

    // Drains until at least count reports exist. It returns false on timeout, so ASSERT_TRUE ends
    // the test before a missing report is indexed.
    bool await(size_t count, std::chrono::milliseconds within = 15s) {
        return queue.drainUntil([&] { return reports.size() >= count; }, within);
    }
    // Lets late reports arrive, so a test can say nothing more was reported.
    void settle(std::chrono::milliseconds span = 300ms) {
        // The predicate is never true, so the queue is drained for the whole span.
        queue.drainUntil([] { return false; }, span);
    }

    // One launch per line of the counter file.
    int launches() const {
        std::istringstream in(readText(counter()));
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    std::string logText() const { return readText(log()); }
    bool logHas(const std::string &text) const { return logText().find(text) != std::string::npos; }
    // The discovery file sits next to the store as store + ".core.json", the same name whose
    // display block displayEndpoint parses.
    void writeDiscovery(int pid, const std::string &url) {
        writeText(store() + ".core.json", json{{"pid", pid}, {"url", url}}.dump());
    }
};

// Prints one report per indented line, for appending to failure messages.
std::string printed(const std::vector<Report> &reports) {
    std::ostringstream out;
    for (auto &r : reports) out << "\n  " << r;
    return out.str();
}

}  // namespace

// The expected run is starting, then serving as owned. The test then checks what the launched
// child saw, the log lines and file mode, and that stop produces no further report.
TEST_F(Supervisor, LaunchesTheBundledCoreAndServesItsAnnouncedUrl) {
    auto report = dir / "report.json";
    make(json{{"mode", "ready"}, {"report", report.string()}, {"stderr", "core says hi\n"}});
    supervisor->start();
    ASSERT_TRUE(await(2)) << printed(reports);
    ASSERT_EQ(reports.at(0), starting());
    ASSERT_TRUE(reports.at(1).state.isServing()) << printed(reports);
    EXPECT_TRUE(reports.at(1).state.asServing()->owned);
    const std::string url = reports.at(1).url.value();

    const auto pid = supervisor->ownedPID();
    ASSERT_TRUE(pid);
    // The reported URL answers health with the owned pid, so it is the launched Core's own server.
    EXPECT_EQ(CoreClient(url).health(1s).pid, *pid);
    EXPECT_TRUE(supervisor->lastLaunchSeconds().has_value());

    auto given = json::parse(readText(report));
    // The executable, then its script, then --desktop and --store with the store path.
    EXPECT_EQ(given["args"], json::array({fakeCore().string(), script().string(), "--desktop", "--store", store()}));
    // Compared in canonical form, with links in the scratch path resolved, because the child
    // reports its resolved working directory.
    EXPECT_EQ(given["cwd"], std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(given["env"], json(environment()));
    // Only the three standard descriptors reach the child.
    EXPECT_EQ(given["fds"], json::array({0, 1, 2}));

    EXPECT_TRUE(logHas("core says hi\n"));  // the Core's standard error
    EXPECT_TRUE(logHas(" launched Core pid " + std::to_string(*pid) + "\n"));
    // The URL's dots and brackets are escaped so it matches literally; the timestamp is any run
    // ending in Z, and the duration has one decimal place.
    std::regex ready(R"(\[Tarsel app\] \S+Z Core ready at )" + std::regex_replace(url, std::regex(R"([.\[\]])"), R"(\$&)") +
                     R"( in \d+\.\d s\n)");
    EXPECT_TRUE(std::regex_search(logText(), ready)) << logText();
    // The log file is readable and writable by its owner only.
    EXPECT_EQ(std::filesystem::status(log()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    supervisor->stop(5s);
    EXPECT_TRUE(logHas(" Core stopped cleanly\n"));
    EXPECT_FALSE(supervisor->ownedPID());
    EXPECT_TRUE(gone(*pid));
    settle();
    // A stop ends in no restarting or failed report.
    EXPECT_EQ(reports.size(), 2u) << printed(reports);  // a stop is not a crash
}

// The discovery file names this test process and its health agrees on the pid, so the supervisor
// attaches without launching and without owning.
TEST_F(Supervisor, AttachesToTheCoreNamedByTheDiscoveryFile) {
    auto core = healthServer(::getpid());
    writeDiscovery(::getpid(), core->url());
    make(json{{"mode", "ready"}});
    supervisor->start();
    ASSERT_TRUE(await(2));
    EXPECT_EQ(reports, (std::vector<Report>{starting(), serving(false, core->url())})) << printed(reports);
    EXPECT_TRUE(logHas(" attached to " + core->url() + " (pid " + std::to_string(::getpid()) +
                       ", test-core 2): already observing this store\n"))
        << logText();
    EXPECT_EQ(launches(), 0);
    EXPECT_FALSE(supervisor->ownedPID());
}

// Each discovery file here is unusable, so the supervisor must scan the older-Core ports, pass
// over the Core found there, and launch its own.
TEST_F(Supervisor, AStaleDiscoveryFileLeadsToTheScanAndALaunch) {
    // A pid that no longer lives.
    pid_t dead;
    {
        writeText(dir / "exit.json", json{{"mode", "exit"}, {"status", 0}}.dump());
        SpawnConfig config;
        config.executable = fakeCore().string();
        config.arguments = {(dir / "exit.json").string()};
        std::string error;
        auto child = ChildProcess::spawn(config, error);
        ASSERT_TRUE(child) << error;
        ASSERT_TRUE(child->waitForExit(10s));
        dead = child->pid();
    }
    struct Case {
        const char *name;
        int filePid;
        int healthPid;
    };
    for (auto c : {Case{"dead pid", dead, dead}, Case{"port taken by another Core", ::getpid(), 1},
                   // Signal 0 to these would test process groups, which always "live".
                   Case{"pid 0", 0, 0}, Case{"pid -1", -1, -1}}) {
        SCOPED_TRACE(c.name);
        reports.clear();
        // A fresh health server for each case. In the second case it reports pid 1 while the file
        // names this live process.
        auto core = healthServer(c.healthPid);
        writeDiscovery(c.filePid, core->url());
        // An older Core on another store is scanned and passed over.
        std::atomic<int> probes{0};
        LoopbackServer other;
        serveOlderCore(other.server(), (dir / "elsewhere.db").string(), &probes);
        other.run();
        auto tuning = fast();
        // Only the port of the older Core on another store is scanned.
        tuning.olderCorePorts = {other.port()};
        make(json{{"mode", "ready"}}, std::nullopt, tuning);
        supervisor->start();
        ASSERT_TRUE(await(2)) << printed(reports);
        EXPECT_EQ(reports.at(0), starting());
        EXPECT_EQ(reports.at(1).state, CoreProcessState::serving(true)) << printed(reports);
        EXPECT_NE(reports.at(1).url, core->url());
        EXPECT_GE(probes.load(), 1);
        // Ends this case's supervisor before the next one reuses the same store, log and counter.
        supervisor.reset();
    }
}

// The Core named by discovery answers health with another contract, so the launch is refused with
// a failure quoting its version and pid.
TEST_F(Supervisor, AnIncompatibleCoreOnTheStoreBlocksTheLaunch) {
    auto core = healthServer(::getpid(), "0.9.1", {{"tarsel.landscape", 2}});
    writeDiscovery(::getpid(), core->url());
    make(json{{"mode", "ready"}});
    supervisor->start();
    ASSERT_TRUE(await(2));
    // Lets late reports arrive, so the equality below also proves nothing followed the failure.
    settle();
    EXPECT_EQ(reports, (std::vector<Report>{
                           starting(),
                           failed("Another Tarsel (0.9.1, pid " + std::to_string(::getpid()) +
                                      ") is observing this store but does not serve the desktop landscape.",
                                  "Quit it or update it, then reopen Tarsel.")}))
        << printed(reports);
    EXPECT_EQ(launches(), 0);
}

TEST_F(Supervisor, AnExplicitUrlIsTheOnlyCoreConsidered) {
    // A perfectly good Core on the store, which must not even be asked.
    std::atomic<int> trapHits{0};
    // A working Core named by the discovery file. trapHits stays 0 only if the explicit URL keeps
    // the supervisor from asking it.
    auto trap = healthServer(::getpid(), "test-core 2", {{"tarsel.landscape", 1}}, &trapHits);
    writeDiscovery(::getpid(), trap->url());
    auto good = healthServer(4242);
    // Health with an empty contract, which must fail as not serving the landscape.
    auto old = healthServer(4243, "0.1", json::object());
    // A free port with no server on it, so connecting is refused.
    const std::string nobody = "http://127.0.0.1:" + std::to_string(freePort());

    struct Case {
        std::string url;
        std::function<void(const Report &)> check;
    };
    std::vector<Case> cases = {
        {good->url(), [&](const Report &r) { EXPECT_EQ(r, serving(false, good->url())); }},
        {old->url(),
         [&](const Report &r) {
             EXPECT_EQ(r, failed("The Tarsel at " + old->url() + " does not serve the desktop landscape.", "Update it."));
         }},
        {nobody,
         [&](const Report &r) {
             ASSERT_TRUE(r.state.isFailed());
             const auto &f = *r.state.asFailed();
             // rfind at position 0 checks that the reason starts with this prefix.
             EXPECT_EQ(f.reason.rfind("The Tarsel at " + nobody + " does not answer: ", 0), 0u) << f.reason;
             // Longer than the prefix plus a full stop, so a non-empty cause follows the colon.
             EXPECT_GT(f.reason.size(), ("The Tarsel at " + nobody + " does not answer: .").size()) << f.reason;
             EXPECT_EQ(f.reason.back(), '.');
             EXPECT_EQ(f.remedy, std::nullopt);
         }},
        // Only loopback is ever contacted.
        {"http://192.0.2.1:5270",
         [&](const Report &r) {
             EXPECT_EQ(r, failed("The Tarsel at http://192.0.2.1:5270 does not answer: it is not a loopback http "
                                 "address.",
                                 std::nullopt));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        reports.clear();
        make(json{{"mode", "ready"}}, c.url);
        supervisor->start();
        ASSERT_TRUE(await(2));
        EXPECT_EQ(reports.at(0), starting());
        c.check(reports.at(1));
        supervisor.reset();
    }
    // The log shows that a good explicit URL is attached with its pid and version.
    EXPECT_TRUE(logHas(" attached to " + good->url() + " (pid 4242, test-core 2): given --core-url\n"));
    EXPECT_EQ(trapHits.load(), 0);
    EXPECT_EQ(launches(), 0);
}

TEST_F(Supervisor, AnOlderCoreBlocksUntilItHasGone) {
    // The store path as the older Core writes it, not in standard form.
    auto older = std::make_unique<LoopbackServer>("::1");
    // The "." and "logs/.." parts make the path differ in text but not in meaning, so the store
    // match must normalise paths.
    serveOlderCore(older->server(), (dir / "." / "logs" / ".." / "events.db").string());
    older->run();
    // A current Core that also answers the probe and names the store is never taken as older.
    LoopbackServer current;
    serveOlderCore(current.server(), store());
    current.server().Get("/api/health", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(healthBody(1).dump(), "application/json");
    });
    current.run();

    auto tuning = fast();
    tuning.olderCorePorts = {current.port(), older->port()};
    make(json{{"mode", "ready"}}, std::nullopt, tuning);
    const std::string olderUrl = "http://[::1]:" + std::to_string(older->port());
    supervisor->start();
    ASSERT_TRUE(await(2));
    EXPECT_EQ(reports, (std::vector<Report>{
                           starting(),
                           failed("An older Tarsel at " + olderUrl +
                                      " is observing this store and does not serve the desktop landscape.",
                                  "Quit it (or update it). Tarsel will start its own Core as soon as it is gone.")}))
        << printed(reports);
    // Several 50 ms watch rounds pass with no new report and no launch while the older Core still
    // answers.
    settle(200ms);  // a few watch rounds while it is still there
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(launches(), 0);

    // Closing the older server makes the next watch probe fail. That gives starting, then an owned
    // serving Core.
    older.reset();
    ASSERT_TRUE(await(4)) << printed(reports);
    EXPECT_EQ(reports.at(2), starting());
    EXPECT_EQ(reports.at(3).state, CoreProcessState::serving(true)) << printed(reports);
    EXPECT_TRUE(logHas(" the older Tarsel at " + olderUrl + " has gone; starting\n"));
}

TEST_F(Supervisor, AnnouncementsOtherThanReadyAreFailuresWithTheirTexts) {
    struct Case {
        json behaviour;
        std::string reason;
        // With no remedy, the expected remedy is seeLog().
        std::optional<std::string> remedy;  // none: "See <log>."
        bool stillOwned;
    };
    const std::vector<Case> cases = {
        {{{"mode", "announce"}, {"line", {{"event", "locked"}, {"message", "The store is locked."}}}},
         "The store is locked.", std::nullopt, false},
        {{{"mode", "announce"},
          {"line", {{"event", "locked"}, {"message", "The store is locked."}, {"remedy", "Close the other one."}}}},
         "The store is locked.", "Close the other one.", false},
        {{{"mode", "announce"}, {"line", {{"event", "nope"}}}}, "The Core could not start.", std::nullopt, false},
        // One that exits right after saying so is not a crash.
        {{{"mode", "announce"}, {"line", {{"event", "locked"}, {"message", "Locked."}}}, {"thenExit", 1}},
         "Locked.", std::nullopt, false},
        // Not an announcement: reported, but the Core stays the owned one.
        {{{"mode", "print"}, {"text", "Listening on 5270\n"}},
         "The Core said something this app does not understand.", std::nullopt, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour.dump());
        reports.clear();
        make(c.behaviour);
        supervisor->start();
        ASSERT_TRUE(await(2));
        EXPECT_EQ(reports.at(1), failed(c.reason, c.remedy.value_or(seeLog())));
        // Only the unrecognised first line leaves the launched Core owned; every real announcement
        // gives it up.
        EXPECT_EQ(supervisor->ownedPID().has_value(), c.stillOwned);
        EXPECT_TRUE(supervisor->lastLaunchSeconds().has_value());
        settle(100ms);
        // No restarting report follows, even when the announcing Core exits afterwards.
        EXPECT_EQ(reports.size(), 2u) << printed(reports);
        supervisor.reset();
    }
}

TEST_F(Supervisor, ACoreThatFindsAnotherRunningAttachesToIt) {
    auto other = healthServer(::getpid());
    make(json{{"mode", "announce"}, {"line", {{"event", "running"}, {"url", other->url()}}}, {"thenExit", 0}});
    supervisor->start();
    ASSERT_TRUE(await(2));
    settle();
    EXPECT_EQ(reports, (std::vector<Report>{starting(), serving(false, other->url())})) << printed(reports);
    EXPECT_TRUE(logHas("): it started first\n"));
    EXPECT_FALSE(supervisor->ownedPID());
}

// A Core ending before its first line gets a restarting report whose reason names the exit status
// or signal, plus a log line.
TEST_F(Supervisor, ACoreThatEndsBeforeSpeakingIsLeftToTheRestartPolicy) {
    struct Case {
        json behaviour;
        std::string reason;
        std::string logLine;
    };
    for (const auto &c : {Case{{{"mode", "exit"}, {"status", 3}}, "exit 3", "(status 3, exit)"},
                          Case{{{"mode", "signal"}, {"signal", SIGUSR1}}, "signal " + std::to_string(SIGUSR1),
                               "(status " + std::to_string(SIGUSR1) + ", signal)"}}) {
        SCOPED_TRACE(c.reason);
        reports.clear();
        auto tuning = fast();
        // With a 60 s backoff unit, the scheduled restart cannot happen during settle, so exactly
        // two reports are seen.
        tuning.restart.unit = 60s;  // one stop is enough here
        make(c.behaviour, std::nullopt, tuning);
        supervisor->start();
        ASSERT_TRUE(await(2));
        settle();
        EXPECT_EQ(reports, (std::vector<Report>{starting(), restarting(c.reason)})) << printed(reports);
        EXPECT_TRUE(std::regex_search(logText(), std::regex(R"( Core pid \d+ stopped unexpectedly )" +
                                                            std::regex_replace(c.logLine, std::regex(R"([()])"), R"(\$&)"))))
            << logText();
        supervisor.reset();  // cancels the pending restart at once
    }
}

// Every launch exits with status 3. Stops one to five each report restarting, and the sixth
// reports failed, making seven reports from six launches.
TEST_F(Supervisor, ACrashLoopGivesUpAtTheSixthStopUntilTheUserRestarts) {
    make(json{{"mode", "exit"}, {"status", 3}});
    supervisor->start();
    ASSERT_TRUE(await(7)) << printed(reports);
    std::vector<Report> expected = {starting()};
    for (int i = 0; i < 5; ++i) expected.push_back(restarting("exit 3"));
    expected.push_back(failed("Tarsel's Core keeps stopping (6 times in two minutes).", seeLog()));
    settle();
    EXPECT_EQ(reports, expected) << printed(reports);
    EXPECT_EQ(launches(), 6);

    // The user's restart clears the count: the next stop is the first again.
    supervisor->restart();
    // After restart(), the next stop reports restarting again, not failed, so the stop count was
    // cleared.
    ASSERT_TRUE(await(9)) << printed(reports);
    EXPECT_EQ(reports.at(7), starting());
    EXPECT_EQ(reports.at(8), restarting("exit 3"));
    EXPECT_TRUE(logHas(" restart requested from the window\n"));
}

TEST_F(Supervisor, RestartWhileRunningTerminatesAndStartsAFreshCore) {
    auto tuning = fast();
    // If the user's restart did not clear the count, the kill below plus the restart's own
    // termination would make two stops in the window, and with giveUpAt 2 that would report
    // failed.
    tuning.restart.giveUpAt = 2;  // a second stop in the window would fail unless the count is cleared
    make(json{{"mode", "ready"}}, std::nullopt, tuning);
    supervisor->start();
    ASSERT_TRUE(await(2));
    const pid_t first = supervisor->ownedPID().value();

    ::kill(first, SIGTERM);  // an unexpected stop: the first in the window
    ASSERT_TRUE(await(4)) << printed(reports);
    // The test's own SIGTERM is reported as signal 15.
    EXPECT_EQ(reports.at(2), restarting("signal 15"));
    EXPECT_EQ(reports.at(3).state, CoreProcessState::serving(true)) << printed(reports);
    const pid_t second = supervisor->ownedPID().value();

    supervisor->restart();
    ASSERT_TRUE(await(6)) << printed(reports);
    // The restart terminates the running Core and reports it like any stop, yet a fresh Core
    // follows instead of a give-up.
    EXPECT_EQ(reports.at(4), restarting("signal 15"));
    EXPECT_EQ(reports.at(5).state, CoreProcessState::serving(true)) << printed(reports);
    const pid_t third = supervisor->ownedPID().value();
    EXPECT_NE(third, second);
    EXPECT_TRUE(gone(first));
    EXPECT_TRUE(gone(second));
    EXPECT_EQ(launches(), 3);
}

// Each case stops a Core that resists one more step: one ends when its input closes, one only on
// SIGTERM, and one only when killed.
TEST_F(Supervisor, StopClosesInputThenTerminatesThenKills) {
    struct Case {
        json behaviour;
        std::string line;
    };
    for (const auto &c : {Case{{{"mode", "ready"}}, "Core stopped cleanly"},
                          Case{{{"mode", "ready"}, {"ignoreInput", true}}, "Core stopped on SIGTERM"},
                          Case{{{"mode", "ready"}, {"ignoreInput", true}, {"ignoreTerm", true}},
                               "Core killed after 0.5 s"}}) {
        SCOPED_TRACE(c.line);
        reports.clear();
        make(c.behaviour);
        supervisor->start();
        ASSERT_TRUE(await(2));
        const pid_t pid = supervisor->ownedPID().value();
        supervisor->stop(0.2s);
        EXPECT_TRUE(logHas(" " + c.line + "\n")) << logText();
        EXPECT_TRUE(gone(pid));
        EXPECT_FALSE(supervisor->ownedPID());
        // A request to look for the Core again after stop starts nothing.
        supervisor->coreUnreachable();  // nothing starts after stop
        settle(100ms);
        EXPECT_EQ(reports.size(), 2u) << printed(reports);
        supervisor.reset();
    }
    // One launch per case; stop and coreUnreachable launch nothing more.
    EXPECT_EQ(launches(), 3);
}

TEST_F(Supervisor, ACoreThatNeverSpeaksIsEndedAndTheFailureStands) {
    auto pidFile = dir / "pid";
    auto tuning = fast();
    // The first-line wait is cut to 0.3 s, but the failure text still says two minutes, so that
    // text does not follow the tuning.
    tuning.firstLineTimeout = 0.3s;
    make(json{{"mode", "silent"}, {"ignoreInput", true}, {"ignoreTerm", true}, {"pidFile", pidFile.string()}},
         std::nullopt, tuning);
    supervisor->start();
    ASSERT_TRUE(await(2));
    settle();
    // After the timeout there is no restarting report and no second launch; the failure stands.
    EXPECT_EQ(reports, (std::vector<Report>{starting(), failed("The Core did not start within two minutes.", seeLog())}))
        << printed(reports);
    EXPECT_TRUE(goneWithin(std::stoi(readText(pidFile)), 10s));  // it ignores SIGTERM: killed
    EXPECT_EQ(launches(), 1);
}

TEST_F(Supervisor, TheLogIsRotatedBeforeALaunchOnlyAboveFiveMillionBytes) {
    // 5,000,001 bytes is one over the limit and is moved aside; exactly 5,000,000 is kept and
    // appended to.
    for (auto [size, rotated] : {std::pair{5'000'001, true}, std::pair{5'000'000, false}}) {
        SCOPED_TRACE(size);
        reports.clear();
        // Removed so that a rotated file from the first case cannot satisfy the second.
        std::filesystem::remove(dir / "logs" / "core.log.1");
        std::filesystem::create_directories(log().parent_path());
        { std::ofstream(log(), std::ios::trunc) << "x"; }
        // Writing one byte and then resizing yields a log of exactly the given size.
        std::filesystem::resize_file(log(), static_cast<std::uintmax_t>(size));
        make(json{{"mode", "ready"}});
        supervisor->start();
        ASSERT_TRUE(await(2));
        auto aside = dir / "logs" / "core.log.1";
        EXPECT_EQ(std::filesystem::exists(aside), rotated);
        if (rotated) {
            EXPECT_EQ(std::filesystem::file_size(aside), 5'000'001u);
            // The new log holds only this launch's few lines.
            EXPECT_LT(std::filesystem::file_size(log()), 1000u);
        } else {
            EXPECT_GT(std::filesystem::file_size(log()), 5'000'000u);
        }
        supervisor->stop(2s);
        supervisor.reset();
    }
}

// Two start calls give two starting reports but only one decision: a single serving report and a
// single launch.
TEST_F(Supervisor, StartTwiceRunsOneDecision) {
    make(json{{"mode", "ready"}});
    supervisor->start();
    supervisor->start();
    ASSERT_TRUE(await(3));
    settle();
    ASSERT_EQ(reports.size(), 3u) << printed(reports);
    EXPECT_EQ(reports.at(0), starting());
    EXPECT_EQ(reports.at(1), starting());
    EXPECT_EQ(reports.at(2).state, CoreProcessState::serving(true));
    EXPECT_EQ(launches(), 1);
}

TEST_F(Supervisor, WithoutAStartableBundledCoreItFails) {
    struct Case {
        std::optional<CoreSupervisor::Bundled> bundled;
        Report expected;
    };
    for (const auto &c :
         {Case{std::nullopt, failed("This build has no bundled Core.",
                                    "Build Tarsel.app with desktop/app/bundle, or run it with --core-url <a running "
                                    "Tarsel>.")},
          Case{CoreSupervisor::Bundled{dir / "no-such-core", script()},
               failed("The bundled Core could not be started: No such file or directory.", "Reinstall Tarsel.")}}) {
        reports.clear();
        makeWith(c.bundled, std::nullopt, fast());
        supervisor->start();
        ASSERT_TRUE(await(2));
        EXPECT_EQ(reports.at(1), c.expected);
        supervisor.reset();
    }
}

// The first half shows coreUnreachable is ignored while an owned Core runs. The second shows it
// triggers a fresh decision when attached to an explicit URL.
TEST_F(Supervisor, AnUnreachableCoreIsLookedForAgainOnlyWithoutARunningOwnedOne) {
    make(json{{"mode", "ready"}});
    supervisor->start();
    ASSERT_TRUE(await(2));
    // The owned Core is still running, so there is no new report and no new launch.
    supervisor->coreUnreachable();  // the owned Core still runs: its own end would be handled
    settle();
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(launches(), 1);
    supervisor.reset();

    reports.clear();
    auto core = healthServer(7);
    make(json{{"mode", "ready"}}, core->url());
    supervisor->start();
    ASSERT_TRUE(await(2));
    // The decision that reported may still be finishing; a request meanwhile is dropped.
    for (int i = 0; i < 100 && reports.size() < 3; ++i) {
        supervisor->coreUnreachable();
        queue.drainUntil([&] { return reports.size() >= 3; }, 50ms);
    }
    ASSERT_EQ(reports.size(), 3u);
    // The repeated decision attaches to the same URL again and reports serving once more.
    EXPECT_EQ(reports, (std::vector<Report>{starting(), serving(false, core->url()), serving(false, core->url())}))
        << printed(reports);
}

TEST_F(Supervisor, ReadsTheDisplayEndpointAndWritesItsOwnLogLines) {
    // With no bundled Core, this supervisor is only used to read the discovery file and write the
    // log.
    make(std::nullopt);
    // There is no discovery file yet, so there is no endpoint.
    EXPECT_EQ(supervisor->displayEndpoint(), std::nullopt);
    writeText(store() + ".core.json",
              json{{"pid", 1},
                   {"url", "http://127.0.0.1:1"},
                   {"display",
                    {{"protocol", 2}, {"landscape", 1}, {"coreId", "c"}, {"caPin", "p"}, {"port", 7443},
                     {"controlUrl", "http://127.0.0.1:7444"}, {"controlToken", "t"}}}}
                  .dump());
    // The display block's fields map in order: protocol, landscape, coreId, caPin, port,
    // controlUrl, controlToken.
    EXPECT_EQ(supervisor->displayEndpoint(),
              (CoreSupervisor::DisplayEndpoint{2, 1, "c", "p", 7443, "http://127.0.0.1:7444", "t"}));
    std::filesystem::create_directories(log().parent_path());
    supervisor->log("health LIVE · FIELD — LIVE");
    // regex_match over the whole file shows the log holds just this one line: prefix, UTC
    // timestamp to the second, and the text unchanged, non-ASCII included.
    EXPECT_TRUE(std::regex_match(logText(), std::regex(R"(\[Tarsel app\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ health LIVE · FIELD — LIVE\n)")))
        << logText();
    EXPECT_EQ(supervisor->storePath(), store());
    EXPECT_EQ(supervisor->logURL(), log());
}

TEST(SupervisorDefaults, AreTheProductsDelaysPortsAndPaths) {
    DrainQueue queue;
    // Built without tuning, so the product defaults apply. The paths need not exist because
    // nothing is started.
    CoreSupervisor supervisor("/nonexistent/events.db", "/nonexistent/core.log", std::nullopt, std::nullopt, {},
                              queue.queue());
    const auto &t = supervisor.tuning();
    EXPECT_EQ(t.healthTimeout.count(), 2.0);
    EXPECT_EQ(t.firstLineTimeout.count(), 120.0);
    EXPECT_EQ(t.scanProbeTimeout.count(), 0.5);
    EXPECT_EQ(t.watchProbeTimeout.count(), 1.0);
    EXPECT_EQ(t.stateTimeout.count(), 60.0);
    EXPECT_EQ(t.watchInterval.count(), 15.0);
    EXPECT_EQ(t.terminateGrace.count(), 2.0);
    EXPECT_EQ(t.restart.unit.count(), 1.0);
    EXPECT_EQ(t.restart.window.count(), 120.0);
    EXPECT_EQ(t.restart.giveUpAt, 6);
    // By default ten consecutive ports are scanned for older Cores.
    EXPECT_EQ(t.olderCorePorts, (std::vector<int>{5270, 5271, 5272, 5273, 5274, 5275, 5276, 5277, 5278, 5279}));
    // stop(5 s) of a Core that ignores everything logs this:
    EXPECT_EQ("Core killed after " + secondsText(5.0 + t.terminateGrace.count()) + " s", "Core killed after 7.0 s");

    using Env = CoreSupervisor::Environment;
    EXPECT_EQ(CoreSupervisor::defaultStorePath(Env{{"HOME", "/home/u"}}), "/home/u/.tarsel/events.db");
    // An empty TARSEL_STORE counts as unset.
    EXPECT_EQ(CoreSupervisor::defaultStorePath(Env{{"HOME", "/home/u"}, {"TARSEL_STORE", ""}}),
              "/home/u/.tarsel/events.db");
    EXPECT_EQ(CoreSupervisor::defaultStorePath(Env{{"HOME", "/home/u"}, {"TARSEL_STORE", "/data/s.db"}}), "/data/s.db");
    EXPECT_EQ(CoreSupervisor::defaultLogPath(Env{{"HOME", "/home/u"}}), "/home/u/.local/state/tarsel/core.log");
    EXPECT_EQ(CoreSupervisor::defaultLogPath(Env{{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/xdg"}}),
              "/xdg/tarsel/core.log");
    // A relative XDG_STATE_HOME is ignored, and the path falls back to HOME.
    EXPECT_EQ(CoreSupervisor::defaultLogPath(Env{{"HOME", "/home/u"}, {"XDG_STATE_HOME", "rel"}}),
              "/home/u/.local/state/tarsel/core.log");
    // TARSEL_LOG replaces the computed log path entirely.
    EXPECT_EQ(CoreSupervisor::defaultLogPath(Env{{"HOME", "/home/u"}, {"TARSEL_LOG", "/tmp/x.log"}}), "/tmp/x.log");
}

// The bundled Core is found only when Helpers/tarsel-core exists and is executable and
// Resources/core/core-launch exists.
TEST(SupervisorDefaults, FindsTheBundledCoreOnlyWhenBothFilesAreThere) {
    ScratchDir bundle;
    EXPECT_EQ(CoreSupervisor::Bundled::inBundle(bundle.path()), std::nullopt);
    std::filesystem::create_directories(bundle / "Helpers");
    std::filesystem::create_directories(bundle.path() / "Resources" / "core");
    auto node = bundle / "Helpers" / "tarsel-core";
    auto script = bundle.path() / "Resources" / "core" / "core-launch";
    writeText(node, "#!/bin/sh\n");
    writeText(script, "launch");
    // Both files exist, but the helper lacks an execute bit.
    EXPECT_EQ(CoreSupervisor::Bundled::inBundle(bundle.path()), std::nullopt);  // not executable
    std::filesystem::permissions(node, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    EXPECT_EQ(CoreSupervisor::Bundled::inBundle(bundle.path()), (CoreSupervisor::Bundled{node, script}));
    std::filesystem::remove(script);
    // Removing the script alone makes the bundle unusable again.
    EXPECT_EQ(CoreSupervisor::Bundled::inBundle(bundle.path()), std::nullopt);
}
