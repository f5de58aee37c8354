/*
 * Starts the Core that serves one store or, given --reading, --today or --log, passes a question
 * to the Core already serving that store and prints its answer. runCore normalises the store path,
 * takes an exclusive flock on the store file, opens the Store, builds a CoreService, binds the
 * HTTP server and writes a discovery file beside the store naming its pid and loopback URL. A
 * second Core that finds the lock held reads that file and attaches to the owner only once the
 * owner's health answer confirms it. A shared Shutdown object is the one stop signal: the signal
 * thread and the desktop stdin watcher set it, the main thread waits on it, and the collector loop
 * checks it. Teardown runs in a fixed order: service, server, displays, collector, discovery file,
 * store, and the lock last.
 */
#include "core_app.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "activity.hpp"
#include "claude_reader.hpp"
#include "clock.hpp"
#include "codex_reader.hpp"
#include "core_service.hpp"
#include "displays.hpp"
#include "http_server.hpp"
#include "log.hpp"
#include "records/Records.hpp"

namespace tarsel::core {

using nlohmann::json;

namespace {

// Each event is one JSON object on its own line, flushed at once so the launching process sees it
// without delay. Invalid UTF-8 in the text is replaced rather than making dump throw.
void announce(const json &line) {
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Reports a startup failure twice: as a diagnostic, and as an event line that carries the remedy.
// The returned 1 is passed back by runCore as the exit code.
int fail(const std::string &event, const std::string &message, const std::string &remedy) {
    diag(message);
    announce({{"event", event}, {"message", message}, {"remedy", remedy}});
    return 1;
}

// HOME is used when it is set and non-empty; otherwise the password entry of the real uid;
// otherwise "/", so callers always get some path.
std::string homeDir() {
    if (const char *h = std::getenv("HOME"); h && *h) return h;
    if (passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// An empty variable is treated the same as an unset one; both give null.
const char *env(const char *name) {
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// The Core that holds the lock, if it is serving: its URL from the discovery file,
// confirmed by its own health answer naming the same pid.
std::string liveOwnerUrl(const std::string &discovery, std::chrono::milliseconds budget) {
    std::ifstream in(discovery);
    // A missing, unparsable or incomplete discovery file gives an empty result, which the
    // lock-wait loop treats as "no owner serving yet" and tries again.
    if (!in) return {};
    json d = json::parse(in, nullptr, false);
    if (!d.is_object() || !d.contains("pid") || !d.contains("url") || !d["pid"].is_number_integer() ||
        !d["url"].is_string())
        return {};
    const long long pid = d["pid"].get<long long>();
    const std::string url = d["url"].get<std::string>();
    const std::string prefix = "http://127.0.0.1:";
    // Only a loopback URL is accepted, so the health question never leaves this machine, whatever
    // the file contains.
    if (url.rfind(prefix, 0) != 0 || pid <= 0) return {};
    int port = 0;
    const char *b = url.data() + prefix.size(), *e = url.data() + url.size();
    if (std::from_chars(b, e, port).ec != std::errc() || port <= 0 || port > 65535) return {};
    // A frozen owner accepts connections and never answers: no question outlasts the wait.
    const auto ms = std::clamp<long long>(budget.count(), 50, 2000);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::milliseconds(std::min<long long>(ms, 1000)));
    client.set_read_timeout(std::chrono::milliseconds(ms));
    client.set_write_timeout(std::chrono::milliseconds(ms));
    auto res = client.Get("/api/health", {{"X-Tarsel-Client", "core"}});
    if (!res || res->status != 200) return {};
    json h = json::parse(res->body, nullptr, false);
    // A server on that port that reports another pid is not the process this file describes, so it
    // is not taken as the owner.
    if (!h.is_object() || !h.contains("pid") || !h["pid"].is_number_integer() || h["pid"].get<long long>() != pid)
        return {};
    return url;
}

// The first reason wins: later requests only set the flag again. notify_all wakes both the main
// thread's wait and the collector's timed wait.
struct Shutdown {
    std::mutex mutex;
    std::condition_variable cv;
    bool requested = false;
    std::string why;
    void request(std::string reason) {
        std::lock_guard lock(mutex);
        if (!requested) why = std::move(reason);
        requested = true;
        cv.notify_all();
    }
};

// --reading, --today and --log: ask the Core that serves the store, print its answer.
int askRunningCore(const std::vector<std::string> &args) {
    std::string path, storePath, what;
    bool asJson = false;
    auto usage = [](const std::string &problem) {
        std::fprintf(stderr,
                     "tarsel-core: %s\nUsage: tarsel-core (--reading QUERY/SCOPE/FOCUS/BY | --today | --log) [--json] "
                     "[--store PATH]\n",
                     problem.c_str());
        return 2;
    };
    // Options may come in any order. Only one of --today, --log and --reading is accepted; a
    // second one falls through to the usage error.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--json") {
            asJson = true;
        } else if (a == "--store" && i + 1 < args.size()) {
            storePath = args[++i];
        } else if ((a == "--today" || a == "--log") && what.empty()) {
            what = a;
        } else if (a == "--reading" && what.empty() && i + 1 < args.size()) {
            what = a;
            std::string error;
            auto request = parseReadingPath(args[++i], error);
            if (!request) return usage("--reading " + args[i] + ": " + error);
            // Builds the query from the parsed request's items as name=value pairs joined by "&".
            // Each value is URL-encoded, and the names are appended as they are.
            path = "/api/activity?";
            bool first = true;
            for (const auto &item : request->queryItems()) {
                path += (first ? "" : "&") + item.name + "=" + httplib::detail::encode_query_param(item.value);
                first = false;
            }
        } else {
            return usage("the argument " + a + " is not understood here");
        }
    }
    if (what == "--today") path = "/api/today";
    if (what == "--log") path = "/api/log";
    // This is the same normalisation runCore uses, so both sides agree on the discovery file's
    // name.
    storePath = storePath.empty() ? defaultStorePath() : std::filesystem::absolute(storePath).lexically_normal().string();
    const std::string discovery = storePath + ".core.json";
    auto fail = [&](const std::string &message) {
        std::fprintf(stderr, "tarsel-core: %s\n", message.c_str());
        return 1;
    };
    std::ifstream in(discovery);
    json d = in ? json::parse(in, nullptr, false) : json();
    const std::string prefix = "http://127.0.0.1:";
    int port = 0;
    if (d.is_object() && d.contains("url") && d["url"].is_string()) {
        const std::string url = d["url"].get<std::string>();
        // Only this machine's loopback, whatever the file says.
        if (url.rfind(prefix, 0) == 0) {
            const char *b = url.data() + prefix.size(), *e = url.data() + url.size();
            auto r = std::from_chars(b, e, port);
            // r.ptr != e requires the whole rest of the URL to be digits, so a URL with a path
            // after the port gives no port.
            if (r.ec != std::errc() || r.ptr != e || port <= 0 || port > 65535) port = 0;
        }
    }
    if (!port)
        return fail("no Core is running for the store " + storePath +
                    ". Open Tarsel, or start one with: tarsel-core --store " + storePath);
    httplib::Client client("127.0.0.1", port);
    // A short connect timeout reports a dead port quickly. The long read timeout gives a live Core
    // time to compute a slow answer.
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(90));
    auto res = client.Get(path, {{"X-Tarsel-Client", "cli"}});
    if (!res)
        return fail("the Core of " + storePath + " does not answer at " + prefix + std::to_string(port) +
                    " (it may have ended). Open Tarsel, or start one with: tarsel-core --store " + storePath);
    if (res->status != 200) {
        json e = json::parse(res->body, nullptr, false);
        // The Core's own "error" text is shown when the body carries one; otherwise the raw body
        // is shown.
        const std::string why = e.is_object() && e.contains("error") && e["error"].is_string() ? e["error"].get<std::string>()
                                                                                                : res->body;
        return fail("the Core answered " + std::to_string(res->status) + ": " + why);
    }
    std::string out;
    if (asJson) {
        out = res->body;
        // Raw JSON output always ends in a newline, so shell output stays line-based.
        if (out.empty() || out.back() != '\n') out += '\n';
    } else {
        // decodeBody throws on a body of the wrong shape; that is reported as an unreadable answer
        // with exit code 1.
        try {
            if (what == "--today") out = todayText(tarsel::decodeBody<TodayReading>(res->body));
            else if (what == "--log") out = logText(tarsel::decodeBody<LogReading>(res->body));
            else out = tarsel::decodeBody<ActivityReading>(res->body).text;
        } catch (const std::exception &e) {
            return fail(std::string("the Core's answer could not be read: ") + e.what());
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    // A failed flush, such as one to a closed pipe, turns the exit code to 1 even though the
    // answer was received.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

// Writes a temporary file beside the target, syncs it, then renames it over the target, so readers
// see either the whole old file or the whole new one. The pid suffix keeps two processes from
// sharing a temporary file. O_NOFOLLOW refuses a symlink at the temporary path.
bool writeFileAtomically(const std::string &path, const std::string &text, std::string &error) {
    const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // The mode given to open applies only on creation. fchmod also narrows a leftover temporary
    // file that already existed with another mode.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried. A zero-byte write counts as failure, so the loop cannot
        // spin forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    if (!ok) error = std::strerror(errno);
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    // On any failure the temporary file is removed, so none is left behind.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

int runCore(const std::vector<std::string> &args) {
    for (const auto &a : args)
        if (a == "--reading" || a == "--today" || a == "--log") {
            // The launch script's path may come first, as for the Core itself.
            std::vector<std::string> rest = args;
            // Drops a leading non-option argument (the launch script's path) before the client
            // parses the rest.
            if (!rest.empty() && !rest[0].empty() && rest[0][0] != '-') rest.erase(rest.begin());
            return askRunningCore(rest);
        }
    bool desktop = false;
    std::string storePath;
    int port = 0, displayPort = 0;
    auto readPort = [](std::string_view text, int &out) {
        return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc() && out >= 0 &&
               out <= 65535;
    };
    // Ports from the environment are read first, so --port and --display-port, parsed after them,
    // override them. 0 passes the check and means no fixed port.
    for (auto [name, out] : {std::pair{"TARSEL_CORE_PORT", &port}, std::pair{"TARSEL_DISPLAY_PORT", &displayPort}})
        if (const char *p = env(name); p && !readPort(p, *out))
            return fail("error", std::string(name) + " is not a port: " + p,
                        std::string("Set ") + name + " to a number from 1 to 65535, or leave it unset.");
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--desktop") {
            desktop = true;
        } else if (a == "--store" && i + 1 < args.size()) {
            storePath = args[++i];
        } else if ((a == "--port" || a == "--display-port") && i + 1 < args.size()) {
            const std::string &p = args[++i];
            if (!readPort(p, a == "--port" ? port : displayPort))
                return fail("error", a + " needs a port number, not " + p, "Give " + a + " a number from 1 to 65535.");
        } else if (i == 0 && !a.empty() && a[0] != '-') {
            // The launch script's own path, which the app passes first.
        } else {
            return fail("error", "The Core does not understand the argument " + a,
                        "Start it as core-launch [--desktop] [--store PATH] [--port N] [--display-port N], or ask a "
                        "running Core with tarsel-core --reading QUERY/SCOPE/FOCUS/BY, --today or --log [--json].");
        }
    }
    if (storePath.empty()) {
        storePath = defaultStorePath();
    }
    // Making the path absolute and normal means "./x/../s" and its full path give the same lock
    // file and discovery file.
    storePath = std::filesystem::absolute(storePath).lexically_normal().string();
    const std::string discovery = storePath + ".core.json";

    // Signals are taken by one thread of their own; every other thread blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // The mask is set before any thread is created, so every later thread inherits it and only the
    // sigwait thread receives these signals. Ignoring SIGPIPE turns writes to a closed socket or
    // pipe into errors instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::error_code ec;
    const auto dir = std::filesystem::path(storePath).parent_path();
    // A missing store folder is created and narrowed to 0700. Any error ends startup.
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (!ec) ::chmod(dir.c_str(), 0700);
        if (ec)
            return fail("error", "The store's folder " + dir.string() + " cannot be created: " + ec.message(),
                        "Create it yourself or set TARSEL_STORE to a store in a folder you can write, then open "
                        "Tarsel again.");
    }

    // One Core per store: the lock lives with the store file, not in a file we trust.
    // A store that cannot be written (its file, its folder or its file system) is still
    // served, read-only: SQLite writes its journal beside it.
    bool readOnly = false;
    // O_CREAT creates an empty store file when there is none, so the lock always has a file to
    // live on.
    int lockFd = ::open(storePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        // errno is saved because the read-only retry overwrites it. The message should name the
        // first refusal, not the ENOENT.
        const int denied = errno;
        lockFd = ::open(storePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (lockFd < 0 && errno == ENOENT)
            return fail("error",
                        "The store " + storePath + " cannot be created: " + std::strerror(denied),
                        "Set TARSEL_STORE to a store in a folder you can write, then open Tarsel again.");
        readOnly = true;
    }
    if (lockFd < 0)
        return fail("error", "The store " + storePath + " cannot be opened: " + std::strerror(errno),
                    "Check that the store's folder exists and is yours, or set TARSEL_STORE to another store.");
    // A folder that cannot be written also forces read-only, since the journal could not be
    // created next to the store.
    if (!dir.empty() && ::access(dir.c_str(), W_OK) != 0) readOnly = true;
    // LOCK_NB returns at once instead of blocking, so this Core can look for the owner instead of
    // hanging.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        // Another Core holds it: attach to it once it serves (it may still be starting).
        int waitMs = 10000;
        // A negative or non-numeric value becomes 0. That gives exactly one attempt: the 50 ms
        // minimum budget, then the deadline check breaks the loop.
        if (const char *w = env("TARSEL_CORE_LOCK_WAIT_MS")) waitMs = std::max(0, std::atoi(w));
        // The wait is counted in time, not attempts: each attempt may itself take a while.
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            std::string url = liveOwnerUrl(discovery, left);
            if (!url.empty()) {
                diag("another Core already serves " + storePath + " at " + url);
                // The launcher receives the owner's URL and exit code 0, so it uses the Core that
                // is already running.
                announce({{"event", "running"}, {"url", url}});
                ::close(lockFd);
                return 0;
            }
            // Stops instead of sleeping past the deadline. With the default 10000 ms that is at
            // most about 100 attempts, fewer when health checks are slow.
            if (Clock::now() + std::chrono::milliseconds(100) > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(lockFd);
        return fail("locked", "The store " + storePath + " is locked by another program",
                    "Quit the program that holds it (see the log), or set TARSEL_STORE to another store, then open "
                    "Tarsel again.");
    }

    std::unique_ptr<Store> store;
    try {
        store = std::make_unique<Store>(storePath, readOnly ? Store::Access::readOnly : Store::Access::readWrite);
    } catch (const StoreError &e) {
        ::close(lockFd);
        // The remedy depends on the mode: a read-only store can only be swapped for another one,
        // while a writable one can be moved aside and recreated.
        return fail("error", std::string("The store cannot be read: ") + e.what(),
                    readOnly ? "Set TARSEL_STORE to a store in a folder you can write, then open Tarsel again."
                             : "Move " + storePath + " aside (Tarsel then starts a new store), then open Tarsel again.");
    }

    CoreConfig config;
    config.storePath = storePath;
    const std::string home = homeDir();
    config.claudeRoots = ClaudeReader::defaultRoots(home, std::getenv("CLAUDE_CONFIG_DIR"));
    config.codexHomes = CodexReader::defaultHomes(home, std::getenv("CODEX_HOME"));
    // Demo mode is on only when the variable is exactly "1".
    config.demo = env("TARSEL_CORE_DEMO") && std::string(env("TARSEL_CORE_DEMO")) == "1";
    config.host = hostMachine();
    // Read before the store is moved into the service, after which the pointer is empty.
    const bool storeWritable = store->writable();
    auto service = std::make_unique<CoreService>(config, std::move(store));
    service->refresh();

    // Phones need a store that keeps what they paired with; without one the Core serves no displays.
    std::unique_ptr<Displays> displays;
    // If the displays fail to start, that is logged and the Core serves without them.
    if (storeWritable) {
        DisplayOptions options;
        options.storePath = storePath;
        options.port = displayPort;
        try {
            displays = std::make_unique<Displays>(options);
        } catch (const std::exception &e) {
            diag(std::string("no displays: ") + e.what());
        }
    }

    HttpServer server(*service, displays.get());
    // A negative result means the bind failed; the message depends on whether a fixed port was
    // asked for.
    if (server.bind(port) < 0) {
        ::close(lockFd);
        return fail("error",
                    port ? "Port " + std::to_string(port) + " on 127.0.0.1 is not available"
                         : std::string("No port on 127.0.0.1 is available"),
                    port ? "Free the port, or start the Core without a fixed port." : "Check the loopback interface.");
    }
    server.start();
    const std::string url = server.baseUrl();

    std::string error;
    json disc = {{"pid", static_cast<long long>(::getpid())}, {"url", url}};
    if (displays) disc["display"] = displays->record(url);
    // The discovery file is written only after the server has started, so its URL already answers.
    // A failed write is logged only: the Core still serves, but other processes cannot find it.
    if (!writeFileAtomically(discovery, disc.dump() + "\n", error))
        diag("the discovery file " + discovery + " could not be written: " + error);

    // Static: the detached watchers below may outlive this function by an instant.
    static Shutdown shutdown;
    // The thread waits for one of the signals blocked above and turns it into a shutdown request
    // naming the signal.
    std::thread([signals] {
        int sig = 0;
        if (sigwait(&signals, &sig) == 0) shutdown.request(std::string("signal ") + std::to_string(sig));
    }).detach();
    if (desktop) {
        // In desktop mode the app holds stdin open. End of file or a read error means the app is
        // gone, so the Core stops. Incoming data is read and discarded.
        std::thread([] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                if (n > 0) continue;
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            shutdown.request("standard input closed");
        }).detach();
    }
    // Without the app nobody asks for collects: keep the store current ourselves.
    std::thread collector;
    if (!desktop) {
        // The mutex is released during the collect, so shutdown requests never wait for it. The
        // timed wait returns early once a shutdown is requested. The lambda captures by reference,
        // which is sound because the thread is joined before runCore returns.
        collector = std::thread([&] {
            std::unique_lock lock(shutdown.mutex);
            while (!shutdown.requested) {
                lock.unlock();
                const std::int64_t now = nowMs();
                // Each pass collects from the start of the local day to now, then starts the
                // backfill.
                service->collect(localDayStart(now), now);
                service->startBackfill();
                lock.lock();
                shutdown.cv.wait_for(lock, std::chrono::seconds(10), [&] { return shutdown.requested; });
            }
        });
    }

    diag("Core " + std::string(TARSEL_CORE_VERSION) + " pid " + std::to_string(::getpid()) + " serving " + storePath +
         " at " + url + (desktop ? " for the desktop" : ""));
    announce({{"event", "ready"}, {"url", url}});

    {
        std::unique_lock lock(shutdown.mutex);
        shutdown.cv.wait(lock, [&] { return shutdown.requested; });
    }
    diag("stopping: " + shutdown.why);
    // A collect stuck in a read the kernel never ends (a hung mount) must not keep the
    // Core alive: past a bound it ends without it; the uncommitted collect is rolled back
    // by the store's journal at the next start.
    std::thread([discovery] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        diag("a collect did not stop within 5 s; ending without it");
        std::ifstream in(discovery);
        json d = json::parse(in, nullptr, false);
        if (d.is_object() && d.value("pid", 0LL) == static_cast<long long>(::getpid())) ::unlink(discovery.c_str());
        std::_Exit(0);
    }).detach();
    // The stop is requested before the server and the collector are torn down, since the join
    // below waits for any collect still running.
    service->requestStop();
    server.stop();
    displays.reset();  // ends the displays' open frame requests and the listener
    if (collector.joinable()) collector.join();
    // Remove the discovery file only while it still describes this Core.
    {
        std::ifstream in(discovery);
        json d = json::parse(in, nullptr, false);
        // Another Core may already have taken over the store and written its own file; the pid
        // check leaves that file alone.
        if (d.is_object() && d.value("pid", 0LL) == static_cast<long long>(::getpid())) ::unlink(discovery.c_str());
    }
    service.reset();  // closes the store (and checkpoints its log) before the lock goes
    ::close(lockFd);
    diag("stopped cleanly");
    return 0;
}

}  // namespace tarsel::core
