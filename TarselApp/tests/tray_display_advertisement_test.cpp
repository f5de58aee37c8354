// The display advertisement for real: an avahi-daemon of the test's own on a bus of
// the test's own, and avahi-browse reading what it publishes.
//
// What works in this container (root, Debian 12, avahi 0.8): the daemon runs with
// --no-drop-root --no-chroot --no-rlimits and a config of its own with
// allow-interfaces=lo. Avahi takes lo as a relevant mDNS interface here although it
// has no MULTICAST flag, so nothing the test publishes leaves the machine. The
// daemon's "system" bus is a private dbus-daemon (the same kind of bus as the
// session bus helper: the bus type only matters for activation, which is off);
// DBUS_SYSTEM_BUS_ADDRESS points the daemon, avahi-browse and this process's Avahi
// client at it. libdbus reads that variable once per process, so every case shares
// one bus and one daemon.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "ChildProcess.hpp"
#include "displays/DisplayAdvertisement.hpp"
#include "support/Desktop.hpp"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using testing::readText;
using testing::runTool;
using testing::SessionBus;

constexpr const char *daemonProgram = "/usr/sbin/avahi-daemon";
constexpr const char *browseProgram = "/usr/bin/avahi-browse";

DisplayEndpoint endpoint(std::string coreId, std::int64_t port, std::int64_t protocol = 2,
                         std::int64_t landscape = 7) {
    return {protocol, landscape, std::move(coreId), "secret-pin", port, "http://127.0.0.1:5270", "secret-token"};
}

// avahi-daemon on the given bus, its log in a file; ended with the object. The daemon
// keeps its pid in one fixed file and answers on lo, so one runs at a time on the machine:
// the cases (their own processes when the suite runs in parallel) take turns.
class AvahiDaemon {
public:
    explicit AvahiDaemon(const std::string &busAddress) {
        turn_ = ::open("/tmp/tarsel-avahi-daemon.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (turn_ < 0 || ::flock(turn_, LOCK_EX) != 0) throw std::runtime_error("avahi-daemon: no turn to run");
        dir_ = std::filesystem::temp_directory_path() / ("tarsel-avahi-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const auto config = dir_ / "avahi-daemon.conf";
        std::ofstream(config) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
                                 "[publish]\npublish-addresses=yes\n";
        log_ = dir_ / "daemon.log";
        const int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        SpawnConfig spawn;
        spawn.executable = daemonProgram;
        spawn.arguments = {"--no-drop-root", "--no-chroot", "--no-rlimits", "-f", config.string()};
        spawn.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"DBUS_SYSTEM_BUS_ADDRESS", busAddress}};
        spawn.standardError = logFd;
        std::string error;
        daemon_ = ChildProcess::spawn(std::move(spawn), error);
        ::close(logFd);
        if (!daemon_) throw std::runtime_error("avahi-daemon: " + error);
    }
    ~AvahiDaemon() {
        daemon_->signal(SIGTERM);
        if (!daemon_->waitForExit(5s)) daemon_->signal(SIGKILL);
        daemon_->waitForExit(5s);
        std::filesystem::remove_all(dir_);
        ::close(turn_);
    }
    bool waitUntilServing() const {
        for (int i = 0; i < 100 && daemon_->running(); ++i) {
            if (log().find("Server startup complete") != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::string log() const { return readText(log_); }

private:
    int turn_ = -1;
    std::filesystem::path dir_, log_;
    std::shared_ptr<ChildProcess> daemon_;
};

// avahi-browse -p writes a name's spaces and such as \DDD (decimal), and '.' and '\' as \. and \\.
std::string unescaped(const std::string &name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\' || i + 1 == name.size()) {
            out.push_back(name[i]);
        } else if (i + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
            out.push_back(static_cast<char>(std::stoi(name.substr(i + 1, 3))));
            i += 3;
        } else {
            out.push_back(name[++i]);
        }
    }
    return out;
}

// One resolved service as avahi-browse -p prints it.
struct Seen {
    std::string name;
    std::string port;
    std::string txt;
};

class Advertisement : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::filesystem::exists(daemonProgram) || !std::filesystem::exists(browseProgram)) return;
        bus_ = new SessionBus();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override {
        if (!bus_) GTEST_SKIP() << "avahi-daemon or avahi-browse is not installed";
    }

    // The resolved services of our type, one per name (avahi-browse lists each per interface).
    static std::map<std::string, Seen> browse() {
        std::string out;
        runTool(browseProgram, {"-rpt", "_tarsel-display._tcp"},
                {{"PATH", "/usr/bin:/bin"}, {"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}}, 20s, &out);
        std::map<std::string, Seen> seen;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // =;interface;protocol;name;type;domain;host;address;port;txt
            std::vector<std::string> fields;
            std::size_t start = 0;
            for (int i = 0; i < 9; ++i) {
                const std::size_t semi = line.find(';', start);
                if (semi == std::string::npos) break;
                fields.push_back(line.substr(start, semi - start));
                start = semi + 1;
            }
            if (fields.size() == 9 && fields[0] == "=") {
                const std::string name = unescaped(fields[3]);
                seen[name] = {name, fields[8], line.substr(start)};
            }
        }
        return seen;
    }

    // Browses until `ready` holds for what is seen (publishing probes for about a second).
    static std::map<std::string, Seen> browseUntil(const std::function<bool(const std::map<std::string, Seen> &)> &ready) {
        std::map<std::string, Seen> seen;
        for (int i = 0; i < 30; ++i) {
            seen = browse();
            if (ready(seen)) break;
            std::this_thread::sleep_for(300ms);
        }
        return seen;
    }

    static SessionBus *bus_;
};

SessionBus *Advertisement::bus_ = nullptr;

TEST(AdvertisementRecord, NameTakesTenCharactersOfTheCoreIdAndTxtIsDecimalText) {
    EXPECT_EQ(DisplayAdvertisement::serviceName("0123456789abcdef"), "tarsel-0123456789");
    EXPECT_EQ(DisplayAdvertisement::serviceName("abc"), "tarsel-abc");
    EXPECT_EQ(DisplayAdvertisement::serviceName(""), "tarsel-");
    // Characters, not bytes: eleven two-byte letters give ten of them.
    EXPECT_EQ(DisplayAdvertisement::serviceName("ééééééééééé"), "tarsel-éééééééééé");
    EXPECT_EQ(DisplayAdvertisement::txtRecord(endpoint("abc", 7443, 2, 7)),
              (std::vector<std::string>{"id=abc", "pv=2", "lv=7"}));
}

TEST_F(Advertisement, PublishesOnceTheDaemonAppearsAndWithdrawsOnStop) {
    // Created while no daemon runs: the client waits for one instead of failing.
    DisplayAdvertisement first(endpoint("0123456789abcdef", 7443));
    DisplayAdvertisement portless(endpoint("portless-core", 0));
    AvahiDaemon daemon(bus_->address());
    ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();

    auto seen = browseUntil([](const auto &s) { return s.count("tarsel-0123456789"); });
    ASSERT_TRUE(seen.count("tarsel-0123456789")) << daemon.log();
    const Seen &service = seen["tarsel-0123456789"];
    EXPECT_EQ(service.port, "7443");
    // Exactly the three keys, in any order; the pin, control URL and token stay private.
    std::string txt = service.txt;
    for (const char *entry : {"\"id=0123456789abcdef\"", "\"pv=2\"", "\"lv=7\""}) {
        const auto at = txt.find(entry);
        ASSERT_NE(at, std::string::npos) << service.txt;
        txt.erase(at, std::string(entry).size());
    }
    EXPECT_EQ(txt.find_first_not_of(' '), std::string::npos) << service.txt;
    EXPECT_FALSE(seen.count("tarsel-portless-c")) << "a port outside 1-65535 is never published";

    // The same Core id again: the name is taken, so Avahi's alternative is used.
    DisplayAdvertisement second(endpoint("0123456789abcdef", 7444));
    seen = browseUntil([](const auto &s) { return s.count("tarsel-0123456789 #2"); });
    ASSERT_TRUE(seen.count("tarsel-0123456789 #2"));
    EXPECT_EQ(seen["tarsel-0123456789 #2"].port, "7444");

    first.stop();
    seen = browseUntil([](const auto &s) { return !s.count("tarsel-0123456789"); });
    EXPECT_FALSE(seen.count("tarsel-0123456789"));
    EXPECT_TRUE(seen.count("tarsel-0123456789 #2"));
    first.stop();  // again: nothing to do
}

TEST_F(Advertisement, PublishesAgainWhenTheDaemonComesBack) {
    DisplayAdvertisement advertisement(endpoint("restart-core-id", 8443));
    {
        AvahiDaemon daemon(bus_->address());
        ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
        ASSERT_TRUE(browseUntil([](const auto &s) { return s.count("tarsel-restart-co"); }).count("tarsel-restart-co"));
    }
    AvahiDaemon daemon(bus_->address());
    ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
    EXPECT_TRUE(browseUntil([](const auto &s) { return s.count("tarsel-restart-co"); }).count("tarsel-restart-co"));
}

TEST_F(Advertisement, DestroyingTheAdvertisementWithdrawsIt) {
    AvahiDaemon daemon(bus_->address());
    ASSERT_TRUE(daemon.waitUntilServing()) << daemon.log();
    {
        DisplayAdvertisement advertisement(endpoint("short-lived", 9443));
        ASSERT_TRUE(browseUntil([](const auto &s) { return s.count("tarsel-short-live"); }).count("tarsel-short-live"));
    }
    EXPECT_FALSE(browseUntil([](const auto &s) { return !s.count("tarsel-short-live"); }).count("tarsel-short-live"));
}

}  // namespace
}  // namespace tarsel
