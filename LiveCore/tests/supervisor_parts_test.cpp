// The supervisor's building blocks: child processes, the first line, the restart
// schedule, the shared log and the Core's discovery file and announcement.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "CoreAnnouncement.hpp"
#include "CoreDiscovery.hpp"
#include "CoreLog.hpp"
#include "CoreSupervisor.hpp"
#include "FirstLine.hpp"
#include "RestartPolicy.hpp"
#include "support/SupervisorKit.hpp"

using namespace tarsel;
using namespace tarsel::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs the stand-in Core with a behaviour file and collects what it says and how it ends.
struct ChildRun {
    // The spawn callbacks lock this before touching output, outputEnded or exits, because the exit
    // report comes from the waiter thread rather than the test's thread.
    std::mutex mutex;
    std::string output;
    // Set when onOutput receives an empty chunk; the tests treat that as the end of the child's
    // output.
    bool outputEnded = false;
    // One entry per onExit call; a correct run records exactly one pair per child.
    std::vector<std::pair<pid_t, ChildExit>> exits;

    // Runs fakeCore() with the script path as its only argument. Both callbacks capture this, so
    // the ChildRun must outlive the child's last report.
    SpawnConfig config(const std::filesystem::path &script) {
        SpawnConfig c;
        c.executable = fakeCore().string();
        c.arguments = {script.string()};
        // The empty end-of-output chunk is appended like any other chunk, which leaves the text
        // unchanged.
        c.onOutput = [this](std::string_view bytes) {
            std::lock_guard lock(mutex);
            if (bytes.empty()) outputEnded = true;
            output.append(bytes);
        };
        c.onExit = [this](pid_t pid, ChildExit exit) {
            std::lock_guard lock(mutex);
            exits.emplace_back(pid, exit);
        };
        return c;
    }
    // Polls up to 500 times at 10 ms, about five seconds, for any exit report. The lock is
    // released before sleeping so onExit is never blocked by the poll.
    bool waitForExitReport() {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex);
                if (!exits.empty()) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// waitpid fails with ECHILD only when pid is no longer an unreaped child of this process. A
// still-running child makes it return 0, which gives false. errno is cleared first so a stale
// ECHILD cannot pass.
bool reaped(pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

// The script prints its text and writes a report of argv, working directory, environment and open
// descriptors. Descriptors {0, 1, 2} in that report prove the /dev/null descriptor held during
// spawn did not reach the child.
TEST(ChildProcess, GetsExactlyItsArgumentsDirectoryEnvironmentAndThreeStreams) {
    ScratchDir dir;
    // An inheritable descriptor another part of the app might hold must not reach the child.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    writeText(dir / "script", json{{"mode", "print"}, {"text", "hello\nworld"}, {"report", (dir / "r").string()}}.dump());
    ChildRun run;
    auto config = run.config(dir / "script");
    // An argument containing a space must arrive as a single argv entry.
    config.arguments.push_back("two words");
    config.workingDirectory = dir.path().string();
    // The report must hold exactly these two variables, so nothing from the test's own environment
    // leaks in, and a value containing '=' must survive intact.
    config.environment = {{"ONLY", "this"}, {"ALSO", "a=b"}};
    std::string error;
    auto child = ChildProcess::spawn(config, error);
    ::close(leaky);
    ASSERT_TRUE(child) << error;
    EXPECT_TRUE(child->running());
    // The child is blocked reading its input, so it cannot have exited within 50 ms.
    EXPECT_FALSE(child->waitForExit(50ms));

    child->closeInput();  // the stand-in ends when its input closes
    ASSERT_TRUE(child->waitForExit(10s));
    ASSERT_TRUE(run.waitForExitReport());
    ASSERT_EQ(run.exits.size(), 1u);
    EXPECT_EQ(run.exits[0].first, child->pid());
    EXPECT_EQ(run.exits[0].second, (ChildExit{0, false}));
    EXPECT_EQ(child->exitStatus(), (ChildExit{0, false}));
    EXPECT_TRUE(run.outputEnded);
    EXPECT_EQ(run.output, "hello\nworld");
    // waitForExit has already reaped the child, so a second waitpid finds no such child.
    EXPECT_TRUE(reaped(child->pid()));
    // Once the child has been reaped, signal() reports failure.
    EXPECT_FALSE(child->signal(SIGTERM));

    auto report = json::parse(readText(dir / "r"));
    // argv[0] is the executable path itself, followed by the configured arguments in order.
    EXPECT_EQ(report["args"], json::array({fakeCore().string(), (dir / "script").string(), "two words"}));
    // Both sides are compared in canonical form, so a scratch directory reached through a symlink
    // still matches.
    EXPECT_EQ(report["cwd"], std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(report["env"], json({{"ONLY", "this"}, {"ALSO", "a=b"}}));
    EXPECT_EQ(report["fds"], json::array({0, 1, 2}));
}

// A normal exit reports its status with the flag false, including status 0. A signal death reports
// the signal number with the flag true.
TEST(ChildProcess, ReportsExitCodesAndSignals) {
    struct Case {
        json script;
        ChildExit expected;
    };
    for (const auto &c : {Case{{{"mode", "exit"}, {"status", 3}}, {3, false}},
                          Case{{{"mode", "exit"}, {"status", 0}}, {0, false}},
                          Case{{{"mode", "signal"}, {"signal", SIGUSR1}}, {SIGUSR1, true}}}) {
        ScratchDir dir;
        writeText(dir / "script", c.script.dump());
        ChildRun run;
        std::string error;
        auto child = ChildProcess::spawn(run.config(dir / "script"), error);
        ASSERT_TRUE(child) << error;
        ASSERT_TRUE(child->waitForExit(10s));
        ASSERT_TRUE(run.waitForExitReport());
        EXPECT_EQ(run.exits.at(0).second, c.expected) << c.script.dump();
        EXPECT_TRUE(reaped(child->pid()));
    }
}

TEST(ChildProcess, SignalsReachARunningChildAndTheStandardErrorGoesWhereAsked) {
    ScratchDir dir;
    // ignoreInput keeps the child alive after its input closes, so only the signal can end it. The
    // stderr text must land in the log descriptor given below.
    writeText(dir / "script", json{{"mode", "silent"}, {"ignoreInput", true}, {"stderr", "to the log\n"}}.dump());
    int log = openLogForAppend(dir / "log");
    ChildRun run;
    auto config = run.config(dir / "script");
    // The parent closes its copy right after spawn, so the child's write can only succeed through
    // the descriptor it received.
    config.standardError = log;
    std::string error;
    auto child = ChildProcess::spawn(config, error);
    ::close(log);
    ASSERT_TRUE(child) << error;
    child->closeInput();
    // Confirms that closing the input did not end this child.
    EXPECT_FALSE(child->waitForExit(100ms));
    // A slow start (a loaded machine, a sanitizer build) must not let the signal beat the write.
    for (int i = 0; i < 1000 && readText(dir / "log").empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(child->signal(SIGTERM));
    ASSERT_TRUE(child->waitForExit(10s));
    // A death by SIGTERM is reported as the signal number, not as an exit code.
    EXPECT_EQ(child->exitStatus(), (ChildExit{SIGTERM, true}));
    EXPECT_EQ(readText(dir / "log"), "to the log\n");
    // The exit report comes after the reaping, from the waiter: `run` must outlive it.
    ASSERT_TRUE(run.waitForExitReport());
}

// The silent script exits with status 0 once its input closes. Dropping the handle closes that
// input, and the waiter still reports the exit and reaps the child.
TEST(ChildProcess, ADroppedHandleStillEndsAndReapsTheChild) {
    ScratchDir dir;
    writeText(dir / "script", json{{"mode", "silent"}}.dump());
    ChildRun run;
    std::string error;
    auto child = ChildProcess::spawn(run.config(dir / "script"), error);
    ASSERT_TRUE(child) << error;
    pid_t pid = child->pid();
    child.reset();  // closes its input; the waiter keeps watching
    ASSERT_TRUE(run.waitForExitReport());
    EXPECT_EQ(run.exits.at(0).first, pid);
    EXPECT_EQ(run.exits.at(0).second, (ChildExit{0, false}));
    EXPECT_TRUE(reaped(pid));
}

// No handle is returned, and error carries the system's text for ENOENT.
TEST(ChildProcess, AMissingProgramIsAnErrorNotAChild) {
    SpawnConfig config;
    config.executable = "/nonexistent/tarsel-core";
    std::string error;
    EXPECT_FALSE(ChildProcess::spawn(config, error));
    EXPECT_EQ(error, "No such file or directory");
}

// The result is the bytes before the first line feed, even when that line spans two chunks. Later
// appends and a later finish() cannot change it once it is settled.
TEST(FirstLine, SettlesOnTheFirstLineFeedAcrossChunks) {
    FirstLine first;
    first.append("{\"event\":");
    EXPECT_FALSE(first.done());
    first.append("\"ready\"}\nsecond line\n");
    first.append("more");
    first.finish(std::string("late"));
    EXPECT_EQ(first.wait(1s), "{\"event\":\"ready\"}");
    EXPECT_FALSE(first.timedOut());
}

// Malformed sequences come back as replacement characters, while valid multibyte sequences pass
// through unchanged.
TEST(FirstLine, ReplacesInvalidUtf8) {
    FirstLine first;
    first.append("caf\xC3\xA9 \xFF\xE2\x82 ok\n");
    EXPECT_EQ(first.wait(1s), "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD ok");
    EXPECT_EQ(decodeUtf8Lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
    EXPECT_EQ(decodeUtf8Lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

// There are three ways to end with no line. finish(nullopt) without a line feed does not count as
// a timeout. A wait that expires sets timedOut(). A stop request leaves the line unsettled.
TEST(FirstLine, EndsWithNoneOnEndOfOutputTimeoutOrCancel) {
    FirstLine ended;
    ended.append("no line feed");
    ended.finish(std::nullopt);
    EXPECT_EQ(ended.wait(1s), std::nullopt);
    EXPECT_FALSE(ended.timedOut());

    FirstLine silent;
    EXPECT_EQ(silent.wait(20ms), std::nullopt);
    EXPECT_TRUE(silent.timedOut());
    silent.append("too late\n");
    // After a timeout the result stays empty, even though a complete line arrives later.
    EXPECT_EQ(silent.wait(1s), std::nullopt);

    FirstLine cancelled;
    std::stop_source source;
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    // The stop request ends the wait long before its 60 s bound.
    EXPECT_EQ(cancelled.wait(60s, source.get_token()), std::nullopt);
    canceller.join();
    // Cancelling ends only this wait; it does not settle the line.
    EXPECT_FALSE(cancelled.done());
}

// wait() blocks until an append from another thread completes a line.
TEST(FirstLine, WakesAWaiterFromAnotherThread) {
    FirstLine first;
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        first.append("{}\n");
    });
    EXPECT_EQ(first.wait(10s), "{}");
    writer.join();
}

// pauseAfter(n) is 2^(n-1) seconds for n from 1 to 5, so n = 4 gives 8 s. From the sixth stop on
// it returns nullopt, meaning the supervisor gives up.
TEST(RestartPolicy, DefaultScheduleDoublesFromOneSecondAndGivesUpAtTheSixthStop) {
    RestartPolicy policy;
    EXPECT_EQ(policy.window, RestartPolicy::Seconds(120));
    std::vector<double> pauses;
    // value() throws on nullopt, which would fail the test here.
    for (int n = 1; n <= 5; ++n) pauses.push_back(policy.pauseAfter(n).value().count());
    EXPECT_EQ(pauses, (std::vector<double>{1, 2, 4, 8, 16}));
    EXPECT_EQ(policy.pauseAfter(6), std::nullopt);
    EXPECT_EQ(policy.pauseAfter(7), std::nullopt);
}

// recordStop adds now to stops, drops entries at least window old and returns how many remain.
// Trace: t0 gives 1; t0+119 s gives 2; at t0+120 s the t0 entry is dropped, leaving 119 and 120,
// so 2; at t0+500 s both are older than the window, so 1.
TEST(RestartPolicy, OnlyStopsWithinTheWindowAccumulate) {
    RestartPolicy policy;
    using C = RestartPolicy::Clock;
    // t0 sits an hour past the clock's epoch, so a full window before it is still a later time
    // point.
    const auto t0 = C::time_point{} + std::chrono::hours(1);
    std::vector<C::time_point> stops;
    EXPECT_EQ(policy.recordStop(stops, t0), 1);
    EXPECT_EQ(policy.recordStop(stops, t0 + 119s), 2);
    EXPECT_EQ(policy.recordStop(stops, t0 + 120s), 2);  // exactly 120 s old: dropped
    EXPECT_EQ(policy.recordStop(stops, t0 + 500s), 1);
    // Stops every 121 s never add up, however many there are.
    stops.clear();
    // With 121 s between stops, each earlier stop is already older than the window, so the count
    // stays 1.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(policy.recordStop(stops, t0 + i * 121s), 1);
}

TEST(CoreLog, AppLinesAreStampedInUtcAndStayOneLine) {
    // Timestamps drop fractions of a second rather than rounding, so 999 ms does not carry into
    // the next second.
    EXPECT_EQ(iso8601(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso8601(std::chrono::system_clock::time_point{} + 1700000000s + 999ms), "2023-11-14T22:13:20Z");
    // A line feed inside the message becomes a space, and exactly one line feed ends the line.
    EXPECT_EQ(appLogLine("two\nlines", std::chrono::system_clock::time_point{}),
              "[Tarsel app] 1970-01-01T00:00:00Z two lines\n");

    ScratchDir dir;
    appendAppLog(dir / "core.log", "first");
    appendAppLog(dir / "core.log", "second");
    // The second stamp is matched loosely because the two appends may fall in different seconds.
    std::regex line(R"(\[Tarsel app\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ first\n\[Tarsel app\] \S+ second\n)");
    EXPECT_TRUE(std::regex_match(readText(dir / "core.log"), line)) << readText(dir / "core.log");
    // The log file is created readable and writable only by its owner.
    EXPECT_EQ(std::filesystem::status(dir / "core.log").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    appendAppLog(dir / "missing" / "core.log", "ignored");  // no directory: nothing, no throw
}

// The log is moved to core.log.1 only when it is strictly larger than 5,000,000 bytes. The move
// replaces the older 17-byte rotation and leaves an empty core.log. At exactly 5,000,000 bytes
// both files stay as they were.
TEST(CoreLog, PrepareRotatesOnlyAboveFiveMillionBytes) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    for (auto c : {Case{5'000'001, true}, Case{5'000'000, false}}) {
        ScratchDir dir;
        auto log = dir / "core.log";
        { std::ofstream(log) << "x"; }
        // Sets the size without writing the contents.
        std::filesystem::resize_file(log, c.size);
        writeText(dir / "core.log.1", "an older rotation");
        prepareLog(log);
        EXPECT_EQ(std::filesystem::file_size(log), c.rotated ? 0 : c.size) << c.size;
        EXPECT_EQ(std::filesystem::file_size(dir / "core.log.1"), c.rotated ? c.size : 17) << c.size;
    }
    ScratchDir dir;
    // Missing parent directories are created, and an empty log file is made.
    prepareLog(dir / "a" / "b" / "core.log");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "a" / "b" / "core.log"));
}

// Only a JSON object with a string "event" is accepted. url, message and remedy are optional, a
// null counts as absent and unknown keys are ignored. A non-object, a wrongly typed field or
// trailing text rejects the whole announcement.
TEST(CoreAnnouncement, DecodesOnlyAnObjectWithAnEvent) {
    EXPECT_EQ(decodeAnnounce(R"({"event":"ready","url":"http://127.0.0.1:5270","extra":1})"),
              (Announce{"ready", "http://127.0.0.1:5270", std::nullopt, std::nullopt}));
    EXPECT_EQ(decodeAnnounce(R"({"event":"locked","message":"M","remedy":null})"),
              (Announce{"locked", std::nullopt, "M", std::nullopt}));
    for (const char *bad : {"", "garbage", "[]", R"({"url":"http://x"})", R"({"event":3})",
                            R"({"event":"ready","url":5})", R"({"event":"ready"} trailing)"})
        EXPECT_EQ(decodeAnnounce(bad), std::nullopt) << bad;
}

// The scheme must be http or https in any case, with a non-empty host and a bracketed IPv6 host
// that is closed. A port, if present, must be digits and at most 65535, and a path is allowed.
// Spaces, control characters and quotes anywhere reject the URL.
TEST(CoreAnnouncement, BaseUrlsMustBeHttpWithAHost) {
    for (const char *good : {"http://127.0.0.1:5270", "http://[::1]:5270", "http://localhost",
                             "https://127.0.0.1:1/prefix/", "HTTP://127.0.0.1:65535"})
        EXPECT_TRUE(isValidBaseUrl(good)) << good;
    for (const char *bad : {"", "127.0.0.1:5270", "ftp://127.0.0.1", "http://", "http://:80",
                            "http://127.0.0.1:", "http://127.0.0.1:65536", "http://127.0.0.1:80a",
                            "http://a b", "http://127.0.0.1/a b", "http://[::1", "http://[]:1",
                            "http://x/\n", "http://x\"y"})
        EXPECT_FALSE(isValidBaseUrl(bad)) << bad;
}

// The host itself must be localhost in any case, ::1, or a dotted IPv4 address whose first octet
// is 127 and whose octets are all at most 255. Text before an @, or extra labels after the
// address, do not make a host loopback.
TEST(CoreAnnouncement, OnlyLoopbackHostsCount) {
    for (const char *good : {"http://127.0.0.1:5270", "http://127.1.2.3", "http://[::1]:1", "http://LocalHost:9/"})
        EXPECT_TRUE(isLoopbackUrl(good)) << good;
    for (const char *bad : {"http://10.0.0.1:5270", "http://127.0.0.1.evil.example", "http://[::2]:1",
                            "http://example.com", "http://127.0.0.1@example.com", "http://128.0.0.1",
                            "http://127.0.0.256"})
        EXPECT_FALSE(isLoopbackUrl(bad)) << bad;
}

// Whole numbers keep one decimal place, so 7 gives "7.0", and other values show only the digits
// they need.
TEST(CoreAnnouncement, SecondsAreWrittenAsDecimals) {
    EXPECT_EQ(secondsText(7), "7.0");
    EXPECT_EQ(secondsText(0.5), "0.5");
    EXPECT_EQ(secondsText(2.25), "2.25");
}

// The discovery path is the database path with ".core.json" appended. A record needs an integer
// pid small enough for a pid and a string url, and extra keys are ignored. A missing file, bad
// JSON or a wrong shape all give nullopt.
TEST(CoreDiscovery, ReadsTheAttachRecordOrNothing) {
    ScratchDir dir;
    auto file = discoveryPath((dir / "events.db").string());
    EXPECT_EQ(file, dir / "events.db.core.json");
    EXPECT_EQ(readDiscoveryRecord(file), std::nullopt);  // missing
    struct Case {
        std::string text;
        std::optional<DiscoveryRecord> expected;
    };
    for (const auto &c : {Case{R"({"pid":42,"url":"http://127.0.0.1:1","other":true})", DiscoveryRecord{42, "http://127.0.0.1:1"}},
                          Case{"not json", std::nullopt},
                          Case{R"({"url":"http://127.0.0.1:1"})", std::nullopt},
                          Case{R"({"pid":"42","url":"http://127.0.0.1:1"})", std::nullopt},
                          Case{R"({"pid":4294967296,"url":"http://127.0.0.1:1"})", std::nullopt},
                          Case{R"({"pid":42})", std::nullopt},
                          Case{"[1,2]", std::nullopt}}) {
        writeText(file, c.text);
        EXPECT_EQ(readDiscoveryRecord(file), c.expected) << c.text;
    }
}

TEST(CoreDiscovery, ReadsTheDisplayEndpointOnlyWhenComplete) {
    ScratchDir dir;
    auto file = dir / "events.db.core.json";
    // The seven fields map in order to protocol, landscape, coreId, caPin, port, controlUrl and
    // controlToken, and all of them are required.
    json display = {{"protocol", 1},         {"landscape", 1},  {"coreId", "core-7"}, {"caPin", "sha256/x"},
                    {"port", 7443},          {"controlUrl", "http://127.0.0.1:7444"},
                    {"controlToken", "secret"}};
    writeText(file, json{{"pid", 1}, {"url", "u"}, {"display", display}}.dump());
    EXPECT_EQ(readDisplayEndpoint(file),
              (DisplayEndpoint{1, 1, "core-7", "sha256/x", 7443, "http://127.0.0.1:7444", "secret"}));
    // The display record is read on its own: the attach keys do not matter to it.
    writeText(file, json{{"display", display}}.dump());
    EXPECT_TRUE(readDisplayEndpoint(file).has_value());

    auto incomplete = display;
    incomplete.erase("controlToken");
    // A record without "display", a display missing any field, a null display and truncated JSON
    // all yield nullopt.
    for (const auto &text : {json{{"pid", 1}}.dump(), json{{"display", incomplete}}.dump(),
                             json{{"display", nullptr}}.dump(), std::string("{")}) {
        writeText(file, text);
        EXPECT_EQ(readDisplayEndpoint(file), std::nullopt) << text;
    }
    std::filesystem::remove(file);
    // A missing file yields nullopt rather than an error.
    EXPECT_EQ(readDisplayEndpoint(file), std::nullopt);
}
