/*
 * Finds, attaches to or launches the Core process for one store, and reports what it is doing as a
 * CoreProcessState plus an optional URL. start, restart, coreUnreachable and the older-Core watch
 * each claim a single decision flag under lock_ and then run decide on a background task. decide
 * tries, in order, an explicit URL, the store's discovery record, a scan for an older Core on this
 * store, and finally launches the bundled Core and reads its first line. An owned Core's exit
 * comes back on the child's exit callback into processEnded, the restart policy, which may
 * schedule a new decision after a pause. Process and decision state sit under lock_, background
 * threads under taskLock_, and reports go through mainQueue_ to onChange_, reaching the Impl only
 * through a weak pointer.
 */
#include "CoreSupervisor.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

#include "ChildProcess.hpp"
#include "CoreClient.hpp"
#include "CoreLog.hpp"
#include "FirstLine.hpp"

// The process environment block, read by processEnvironment.
extern char **environ;

namespace tarsel {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = CoreSupervisor::Seconds;

// duration_cast truncates toward zero, so any fraction of a millisecond in `s` is dropped.
std::chrono::milliseconds millis(Seconds s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(s);
}

// Sleeps for `duration`; false when the stop token ended the pause early.
bool pauseFor(std::stop_token stop, Seconds duration) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nobody notifies this private condition variable and the predicate is always false, so the
    // wait ends only when `duration` runs out or the stop token is triggered.
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

// HOME wins when it is set and non-empty; otherwise the password database entry for the real user
// id; "/" when neither gives a directory.
std::string homeDirectory(const CoreSupervisor::Environment &environment) {
    if (auto it = environment.find("HOME"); it != environment.end() && !it->second.empty())
        return it->second;
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// A CoreClientError's own description is preferred over the generic what() text.
std::string errorText(const std::exception &e) {
    if (auto *client = dynamic_cast<const CoreClientError *>(&e)) return client->description();
    return e.what();
}

// Used to compare store paths: made absolute, falling back to the path as given if that fails,
// then normalized lexically, so symbolic links are not resolved.
std::filesystem::path standardized(const std::filesystem::path &path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    auto normal = absolute.lexically_normal();
    // "/a/b/" and "/a/b" name the same file.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

// Opened once; waiting on an open latch returns at once.
class Latch {
public:
    // The flag is set under the mutex, but the notify happens after the lock is released.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace

std::string seeLogRemedy(const std::filesystem::path &log) { return "See " + log.string() + "."; }

// Shortest round-trip text, with ".0" added when it would otherwise read as an integer: 3.0 gives
// "3" and then "3.0", while 2.5 stays "2.5" and "1e+20" or "inf" are left alone because they
// contain 'e' or 'n'.
std::string secondsText(double seconds) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    if (ec != std::errc()) return std::to_string(seconds);
    std::string text(buffer, end);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

// True only for a scheme-qualified URL whose host is localhost in any case, [::1] in its short or
// full form, or a four-part dotted 127.x.y.z address; userinfo ("user@") is rejected, and any port
// or path is ignored.
bool isLoopbackUrl(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    auto rest = url.substr(scheme + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host;
    // For a bracketed IPv6 host, anything after the closing bracket, such as ":8080", is not
    // examined.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        return host == "[::1]" || host == "[0:0:0:0:0:0:0:1]";
    }
    host = authority.substr(0, authority.find(':'));
    std::string lower;
    for (char c : host) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "localhost") return true;
    // 127.0.0.0/8 in dotted decimal.
    if (lower.rfind("127.", 0) != 0) return false;
    int parts = 0;
    size_t start = 0;
    while (start <= lower.size()) {
        auto dot = lower.find('.', start);
        auto part = lower.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

// ---------------------------------------------------------------------------

class CoreSupervisor::Impl {
public:
    Impl(std::string storePath, std::filesystem::path logPath, std::optional<Bundled> bundled,
         std::optional<std::string> explicitURL, Environment environment, MainQueue mainQueue, Tuning tuning)
        : storePath_(std::move(storePath)),
          logPath_(std::move(logPath)),
          bundled_(std::move(bundled)),
          explicitURL_(std::move(explicitURL)),
          environment_(std::move(environment)),
          mainQueue_(std::move(mainQueue)),
          tuning_(std::move(tuning)) {}

    // Joins any background task still held; shutDown has normally done this already.
    ~Impl() { joinTasks(); }

    // Set by CoreSupervisor's constructor; posted reports and child exit callbacks reach the Impl
    // through it only while it still exists.
    std::weak_ptr<Impl> self;

    // -- public operations ------------------------------------------------------

    // The decision is claimed before its task starts, so a second request made at
    // once finds it under way however the threads are scheduled.
    void start() {
        // Starting is reported even when the claim fails because a decision is already running.
        report(CoreProcessState::starting(), std::nullopt);
        if (claimDecision()) decideOnTask();
    }

    // Clears the restart history, then either asks a running owned Core to end or claims a fresh
    // decision; nothing happens while a decision is under way or after stop.
    void restart() {
        std::shared_ptr<ChildProcess> owned;
        bool claimed = false;
        {
            std::lock_guard lock(lock_);
            restarts_.clear();
            if (process_ && process_->running()) {
                owned = process_;
            } else if (!resolving_ && !stopping_) {
                resolving_ = true;
                claimed = true;
            }
        }
        log("restart requested from the window");
        if (owned) {
            // Its end comes back through the restart policy, with the count cleared.
            owned->signal(SIGTERM);
            return;
        }
        if (!claimed) return;
        report(CoreProcessState::starting(), std::nullopt);
        decideOnTask();
    }

    // Called when the client loses the Core; it starts a new decision only when none is running,
    // stop has not been called and no owned Core is still alive.
    void coreUnreachable() {
        {
            std::lock_guard lock(lock_);
            if (resolving_ || stopping_) return;
            // The owned Core's own end is the restart policy's.
            if (process_ && process_->running()) return;
            resolving_ = true;
        }
        decideOnTask();
    }

    // Marks stopping so that no new decision or restart begins, cancels tasks without joining
    // them, then escalates: closing input and waiting `grace`, SIGTERM and terminateGrace, then
    // SIGKILL. With a grace of 3 s and a terminateGrace of 2 s, the last log line reads "killed
    // after 5.0 s".
    void stop(Seconds grace) {
        std::shared_ptr<ChildProcess> owned;
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
            owned = process_;
        }
        cancelTasks();
        if (!owned || !owned->running()) return;
        owned->closeInput();
        if (owned->waitForExit(grace)) {
            log("Core stopped cleanly");
            return;
        }
        owned->signal(SIGTERM);
        if (owned->waitForExit(tuning_.terminateGrace)) {
            log("Core stopped on SIGTERM");
            return;
        }
        owned->signal(SIGKILL);
        log("Core killed after " + secondsText((grace + tuning_.terminateGrace).count()) + " s");
        // SIGKILL cannot be refused; wait for the reaper so nothing outlives stop().
        owned->waitForExit(std::chrono::seconds(5));
    }

    // The destructor's part: no new work, cancel and join what runs, end an owned Core.
    void shutDown() {
        // Unlike stop, this also refuses new tasks and joins running ones before ending the Core,
        // and skips the wait on closed input.
        std::shared_ptr<ChildProcess> owned;
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
            owned = process_;
        }
        {
            std::lock_guard lock(taskLock_);
            shutDown_ = true;
        }
        joinTasks();
        if (owned && owned->running()) endQuietly(*owned, tuning_.terminateGrace);
    }

    // No pid once the owned Core has exited or been forgotten.
    std::optional<pid_t> ownedPID() const {
        std::lock_guard lock(lock_);
        if (process_ && process_->running()) return process_->pid();
        return std::nullopt;
    }

    std::optional<double> lastLaunchSeconds() const {
        std::lock_guard lock(lock_);
        return lastLaunchSeconds_;
    }

    const std::string &storePath() const { return storePath_; }
    const std::filesystem::path &logPath() const { return logPath_; }
    const Tuning &tuning() const { return tuning_; }

    // Read from the file beside the store on every call; nothing is cached.
    std::optional<DisplayEndpoint> displayEndpoint() const {
        return readDisplayEndpoint(discoveryPath(storePath_));
    }

    void log(std::string_view text) const { appendAppLog(logPath_, text); }

    // Guarded by callbackLock_ because report's delivery copies the callback, possibly from
    // another thread.
    void setOnChange(OnChange onChange) {
        std::lock_guard lock(callbackLock_);
        onChange_ = std::move(onChange);
    }

private:
    // `done` is set when the work returns, which lets spawnTask join and drop finished threads.
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // -- tasks --------------------------------------------------------------------

    bool spawnTask(std::function<void(std::stop_token)> work) {
        // Returns false after shutDown or when no thread can be created; a caller that has claimed
        // the decision must then release it.
        std::lock_guard lock(taskLock_);
        if (shutDown_) return false;
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            // A task cannot join its own thread, so a task spawning another leaves its own entry
            // for a later sweep.
            if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
                if (it->thread.joinable()) it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            tasks_.push_back({std::jthread([work = std::move(work), done](std::stop_token stop) {
                                  work(stop);
                                  done->store(true);
                              }),
                              done});
            return true;
        } catch (const std::system_error &e) {
            log(std::string("could not start a task: ") + e.what());
            return false;
        }
    }

    // Only requests a stop; the threads stay in tasks_ until they are reaped or joined.
    void cancelTasks() {
        std::lock_guard lock(taskLock_);
        for (auto &task : tasks_) task.thread.request_stop();
    }

    // Repeats until the list is empty, because a task may add another while the swapped batch is
    // being joined; the calling thread's own task is detached, since joining it would wait on
    // itself.
    void joinTasks() {
        for (;;) {
            std::list<Task> running;
            {
                std::lock_guard lock(taskLock_);
                if (tasks_.empty()) return;
                running.swap(tasks_);
            }
            for (auto &task : running) task.thread.request_stop();
            for (auto &task : running)
                if (task.thread.joinable() && task.thread.get_id() != std::this_thread::get_id())
                    task.thread.join();
                else
                    task.thread.detach();
        }
    }

    // -- reports --------------------------------------------------------------------

    void report(CoreProcessState state, std::optional<std::string> url) {
        // The callback is copied under its lock and called outside it, so the callback may itself
        // call setOnChange. Without a main queue it runs on the reporting thread, which may be a
        // task thread.
        auto deliver = [weak = self, state = std::move(state), url = std::move(url)] {
            auto impl = weak.lock();
            if (!impl) return;
            OnChange onChange;
            {
                std::lock_guard lock(impl->callbackLock_);
                onChange = impl->onChange_;
            }
            if (onChange) onChange(state, url);
        };
        if (mainQueue_)
            mainQueue_(std::move(deliver));
        else
            deliver();
    }

    void reportFailed(std::string reason, std::optional<std::string> remedy) {
        report(CoreProcessState::failed(std::move(reason), std::move(remedy)), std::nullopt);
    }

    // -- the start decision -----------------------------------------------------------

    void resolve(std::stop_token stop) {
        // Used from tasks that did not claim beforehand; it does nothing if another decision
        // already holds the claim.
        if (claimDecision()) runDecision(stop);
    }

    // At most one decision at a time; none after stop.
    bool claimDecision() {
        // resolving_ allows at most one decision at a time; stopping_ blocks every new one.
        std::lock_guard lock(lock_);
        if (resolving_ || stopping_) return false;
        resolving_ = true;
        return true;
    }

    // Releases the claim after decide returns, whatever path decide took.
    void runDecision(std::stop_token stop) {
        decide(stop);
        releaseDecision();
    }

    void releaseDecision() {
        {
            std::lock_guard lock(lock_);
            resolving_ = false;
        }
        // Wakes a restart waiting in resolveAfterCurrentDecision.
        decisionEnded_.notify_all();
    }

    void decideOnTask() {
        // The caller has claimed the decision already; if no task can start, the claim is released
        // so that a later request is not locked out.
        if (!spawnTask([this](std::stop_token stop) { runDecision(stop); })) releaseDecision();
    }

    // A restart must not be dropped just because the launch of the Core that died is
    // still winding down its own decision.
    void resolveAfterCurrentDecision(std::stop_token stop) {
        {
            std::unique_lock lock(lock_);
            // Returns false when the stop token fires before the running decision ends. Otherwise
            // resolve claims again, and if some other decision wins that claim first, that
            // decision stands in for this restart.
            if (!decisionEnded_.wait(lock, stop, [&] { return !resolving_; })) return;
        }
        resolve(stop);
    }

    // Order of preference: the URL given on the command line, the Core named in the store's
    // discovery record, an older Core holding the store, and finally the bundled Core.
    void decide(std::stop_token stop) {
        if (explicitURL_) {
            attach(*explicitURL_, "given --core-url", stop);
            return;
        }
        Existing found = existing(stop);
        if (stop.stop_requested()) return;
        if (found.kind == Existing::Kind::attach) {
            attach(found.url, "already observing this store", stop);
            return;
        }
        // A blocked record has already reported its own failure inside existing.
        if (found.kind == Existing::Kind::blocked) return;

        // The decision ends here while the watch task keeps running; the watch later claims a new
        // decision of its own once the older Core has gone.
        if (auto older = findOlderCore(stop)) {
            reportFailed("An older Tarsel at " + *older +
                             " is observing this store and does not serve the desktop landscape.",
                         "Quit it (or update it). Tarsel will start its own Core as soon as it is gone.");
            spawnTask([this, url = *older](std::stop_token stop) { watchOlderCore(url, stop); });
            return;
        }
        if (stop.stop_requested()) return;
        if (!bundled_) {
            reportFailed("This build has no bundled Core.",
                         "Build Tarsel.app with desktop/app/bundle, or run it with --core-url <a running Tarsel>.");
            return;
        }
        launch(*bundled_, stop);
    }

    // Validates the URL, then asks for health with a timeout that the stop token can cut short; a
    // cancelled check reports nothing at all. Attaching always reports the Core as not owned.
    void attach(const std::string &url, const std::string &reason, std::stop_token stop) {
        CoreHealth health;
        try {
            // The Core protocol lives on loopback; nothing else is ever contacted.
            if (!isValidBaseUrl(url) || !isLoopbackUrl(url))
                throw std::runtime_error("it is not a loopback http address");
            health = CoreClient(url).health(millis(tuning_.healthTimeout), stop);
        } catch (const std::exception &e) {
            if (stop.stop_requested()) return;
            reportFailed("The Tarsel at " + url + " does not answer: " + errorText(e) + ".", std::nullopt);
            return;
        }
        if (!CoreClient::compatible(health)) {
            reportFailed("The Tarsel at " + url + " does not serve the desktop landscape.", "Update it.");
            return;
        }
        log("attached to " + url + " (pid " + std::to_string(health.pid) + ", " + health.version + "): " + reason);
        report(CoreProcessState::serving(false), url);
    }

    // Attaches only when the recorded pid is alive and the Core answering at the recorded URL
    // reports that same pid; any doubt returns `none`, which falls through to the next option.
    Existing existing(std::stop_token stop) {
        Existing none;
        auto record = readDiscoveryRecord(discoveryPath(storePath_));
        if (!record || !isValidBaseUrl(record->url) || !isLoopbackUrl(record->url)) return none;
        // Signal 0 to pid 0 or a negative pid would test a whole process group.
        if (record->pid <= 0) return none;
        // EPERM means the process exists but belongs to someone else, which still counts as alive.
        if (::kill(record->pid, 0) != 0 && errno != EPERM) return none;
        CoreHealth health;
        try {
            health = CoreClient(record->url).health(millis(tuning_.healthTimeout), stop);
        } catch (const std::exception &) {
            return none;
        }
        // Another pid: the file is stale and the port belongs to someone else.
        if (health.pid != record->pid) return none;
        if (CoreClient::compatible(health)) return {Existing::Kind::attach, record->url};
        reportFailed("Another Tarsel (" + health.version + ", pid " + std::to_string(record->pid) +
                         ") is observing this store but does not serve the desktop landscape.",
                     "Quit it or update it, then reopen Tarsel.");
        return {Existing::Kind::blocked, {}};
    }

    std::optional<std::string> findOlderCore(std::stop_token stop) {
        const auto store = standardized(storePath_);
        for (int port : tuning_.olderCorePorts) {
            for (const char *host : {"127.0.0.1", "[::1]"}) {
                if (stop.stop_requested()) return std::nullopt;
                std::string base = std::string("http://") + host + ":" + std::to_string(port);
                if (!isValidBaseUrl(base)) continue;
                if (!CoreProbe::machine(base, stop, millis(tuning_.scanProbeTimeout))) continue;
                try {
                    CoreClient(base).health(millis(tuning_.healthTimeout), stop);
                    continue;  // it answers health: a current Core, not an older one
                } catch (const std::exception &) {
                }
                if (stop.stop_requested()) return std::nullopt;
                auto path = CoreProbe::storePath(base, stop, millis(tuning_.stateTimeout));
                if (!path || path->empty()) continue;
                if (standardized(*path) == store) return base;
            }
        }
        return std::nullopt;
    }

    // Polls every watchInterval until the older Core stops answering, then reports starting and
    // tries a fresh decision; a stop request or stopping_ ends the watch quietly.
    void watchOlderCore(const std::string &url, std::stop_token stop) {
        for (;;) {
            if (!pauseFor(stop, tuning_.watchInterval)) return;
            {
                std::lock_guard lock(lock_);
                if (stopping_) return;
            }
            if (CoreProbe::stillThere(url, stop, millis(tuning_.watchProbeTimeout))) continue;
            if (stop.stop_requested()) return;
            log("the older Tarsel at " + url + " has gone; starting");
            report(CoreProcessState::starting(), std::nullopt);
            resolve(stop);
            return;
        }
    }

    // -- launching -----------------------------------------------------------------------

    void launch(const Bundled &bundled, std::stop_token stop) {
        // The log is rotated before the launch, and the Core's standard error is appended to it.
        prepareLog(logPath_);
        const std::string logRemedy = seeLogRemedy(logPath_);
        int standardError = openLogForAppend(logPath_);
        auto firstLine = std::make_shared<FirstLine>();
        // Each launch gets its own id, starting at 1, so that the exit of an earlier child cannot
        // clear a newer process_.
        const std::uint64_t launchId = ++launches_;
        // A Core that announces "running" or a failure and exits at once must not be
        // taken for a crash: its exit waits until this launch has read its announcement.
        auto handled = std::make_shared<Latch>();
        // Opens the latch on every return from launch, so the exit callback waiting on it always
        // proceeds.
        struct OpenOnReturn {
            std::shared_ptr<Latch> latch;
            ~OpenOnReturn() { latch->open(); }
        } openOnReturn{handled};

        SpawnConfig config;
        config.executable = bundled.node.string();
        config.arguments = {bundled.script.string(), "--desktop", "--store", storePath_};
        config.workingDirectory = homeDirectory(environment_);
        config.environment = environment_;
        config.standardError = standardError;
        // An empty chunk marks the end of the child's output.
        config.onOutput = [firstLine](std::string_view bytes) {
            if (bytes.empty())
                firstLine->finish(std::nullopt);
            else
                firstLine->append(bytes);
        };
        // Finishing the first line wakes a launch still waiting for it; the restart policy runs
        // only after the announcement has been handled and only while the Impl exists.
        config.onExit = [firstLine, handled, weak = self, launchId](pid_t pid, ChildExit exit) {
            firstLine->finish(std::nullopt);
            handled->wait();
            if (auto impl = weak.lock()) impl->processEnded(launchId, pid, exit);
        };

        const auto launchedAt = Clock::now();
        std::string error;
        std::shared_ptr<ChildProcess> child;
        bool owned = false;
        {
            // Held across the spawn so that a Core dying at once is already the owned
            // process when its exit is handled.
            std::lock_guard lock(lock_);
            child = ChildProcess::spawn(std::move(config), error);
            // stop() may have run while this decision was under way: then it must not outlive the app.
            owned = child && !stopping_;
            if (owned) {
                process_ = child;
                processLaunch_ = launchId;
            }
        }
        // The parent's descriptor is closed whether or not the spawn succeeded.
        if (standardError >= 0) ::close(standardError);
        if (!child) {
            reportFailed("The bundled Core could not be started: " + error + ".", "Reinstall Tarsel.");
            return;
        }
        // stop() ran during this decision, so the new child is ended rather than kept.
        if (!owned) {
            endQuietly(*child, tuning_.terminateGrace);
            return;
        }
        log("launched Core pid " + std::to_string(child->pid()));

        // No line and not done means the wait was cancelled; done without a line means it timed
        // out or the output ended.
        auto line = firstLine->wait(tuning_.firstLineTimeout, stop);
        if (!line && !firstLine->done()) return;  // cancelled
        if (!line) {
            // If the output ended at 10 s with a firstLineTimeout of 120 s, the process gets up to
            // 110 more seconds to exit.
            if (!firstLine->timedOut()) {
                // The output ended: a Core that is exiting is the restart policy's.
                auto left = std::chrono::duration_cast<Clock::duration>(tuning_.firstLineTimeout -
                                                                        (Clock::now() - launchedAt));
                // An exit here is left to forgetWhileRunning below, which then leaves it to the
                // restart policy; only a cancelled wait returns at once.
                if (!waitForExit(*child, left, stop) && stop.stop_requested()) return;
            }
            // Forgotten while still running, so the failure stands instead of turning into
            // a restart; one that has ended already is the restart policy's.
            if (!forgetWhileRunning(launchId, *child)) return;
            reportFailed("The Core did not start within two minutes.", logRemedy);
            endQuietly(*child, tuning_.terminateGrace);
            return;
        }
        // Time from spawn to first line; this is what lastLaunchSeconds reports.
        const double seconds = Seconds(Clock::now() - launchedAt).count();
        {
            std::lock_guard lock(lock_);
            lastLaunchSeconds_ = seconds;
        }
        auto announce = decodeAnnounce(*line);
        if (!announce) {
            reportFailed("The Core said something this app does not understand.", logRemedy);
            return;
        }
        auto usable = [](const std::optional<std::string> &url) {
            return url && isValidBaseUrl(*url) && isLoopbackUrl(*url);
        };
        // Only "ready" keeps this child as the owned Core, reported as serving and owned.
        if (announce->event == "ready") {
            if (!usable(announce->url)) return;
            char text[64];
            std::snprintf(text, sizeof text, "%.1f", seconds);
            log("Core ready at " + *announce->url + " in " + text + " s");
            report(CoreProcessState::serving(true), announce->url);
            return;
        }
        // Any other announcement means this child will not be served, so its exit must not count
        // as an unexpected stop.
        forget(launchId);
        if (announce->event == "running") {
            // "running" names another Core that won the race for the store; it is attached to as
            // not owned.
            if (usable(announce->url)) attach(*announce->url, "it started first", stop);
            return;
        }
        // The Core's own message and remedy win; otherwise a generic reason and the pointer to the
        // log.
        reportFailed(announce->message.value_or("The Core could not start."), announce->remedy.value_or(logRemedy));
    }

    // Checked under lock_, which processEnded also takes: either the child is forgotten first and
    // its later exit is ignored, or it has ended and the restart policy owns it.
    bool forgetWhileRunning(std::uint64_t launchId, const ChildProcess &child) {
        std::lock_guard lock(lock_);
        if (!child.running()) return false;
        if (process_ && processLaunch_ == launchId) process_.reset();
        return true;
    }

    // Its end is no longer an unexpected stop.
    void forget(std::uint64_t launchId) {
        std::lock_guard lock(lock_);
        if (process_ && processLaunch_ == launchId) process_.reset();
    }

    // Waits in slices of at most 50 ms so a stop request is noticed quickly; returns whether the
    // child has exited.
    static bool waitForExit(ChildProcess &child, Clock::duration within, std::stop_token stop) {
        const auto deadline = Clock::now() + within;
        while (!stop.stop_requested()) {
            auto now = Clock::now();
            if (now >= deadline) return !child.running();
            if (child.waitForExit(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50))))
                return true;
        }
        return !child.running();
    }

    // Unlike stop, SIGTERM follows closing the input at once, with no grace period first.
    static void endQuietly(ChildProcess &child, Seconds grace) {
        child.closeInput();
        child.signal(SIGTERM);
        if (child.waitForExit(grace)) return;
        child.signal(SIGKILL);
        child.waitForExit(std::chrono::seconds(5));
    }

    // -- the restart policy ------------------------------------------------------------

    void processEnded(std::uint64_t launchId, pid_t pid, ChildExit exit) {
        {
            // An exit from a launch that is no longer current, because it was forgotten or
            // replaced, or any exit during stop, changes nothing.
            std::lock_guard lock(lock_);
            const bool current = process_ && processLaunch_ == launchId;
            if (current) process_.reset();
            if (!current || stopping_) return;
        }
        log("Core pid " + std::to_string(pid) + " stopped unexpectedly (status " + std::to_string(exit.status) +
            ", " + (exit.signaled ? "signal" : "exit") + ")");
        int stops;
        {
            std::lock_guard lock(lock_);
            // recordStop updates the stop times in restarts_ and returns the count that pauseAfter
            // turns into a pause, or into none, which means giving up.
            stops = tuning_.restart.recordStop(restarts_, Clock::now());
        }
        if (auto pause = tuning_.restart.pauseAfter(stops)) {
            // The reason reads "exit 1" or "signal 9", for example.
            report(CoreProcessState::restarting((exit.signaled ? "signal " : "exit ") + std::to_string(exit.status)),
                   std::nullopt);
            spawnTask([this, pause = *pause](std::stop_token stop) {
                // After the pause, the task waits for any running decision to end instead of
                // dropping the restart.
                if (pauseFor(stop, pause)) resolveAfterCurrentDecision(stop);
            });
            return;
        }
        reportFailed("Tarsel's Core keeps stopping (" + std::to_string(stops) + " times in two minutes).",
                     seeLogRemedy(logPath_));
    }

    // -- state ---------------------------------------------------------------------------

    const std::string storePath_;
    const std::filesystem::path logPath_;
    const std::optional<Bundled> bundled_;
    const std::optional<std::string> explicitURL_;
    const Environment environment_;
    const MainQueue mainQueue_;
    const Tuning tuning_;

    mutable std::mutex lock_;  // never held across a request, a pause or a callback
    // Paired with lock_ and notified whenever resolving_ is cleared.
    std::condition_variable_any decisionEnded_;
    // The owned child; reset when it exits, is forgotten, or is replaced.
    std::shared_ptr<ChildProcess> process_;
    // Launch id of process_; 0 never matches a launch, because ids start at 1.
    std::uint64_t processLaunch_ = 0;
    bool stopping_ = false;
    // Times of unexpected stops, kept by the restart policy and cleared by restart().
    std::vector<Clock::time_point> restarts_;
    // True while one decision holds the claim.
    bool resolving_ = false;
    std::optional<double> lastLaunchSeconds_;
    // Atomic, so the increment itself needs no lock.
    std::atomic<std::uint64_t> launches_{0};

    std::mutex callbackLock_;
    OnChange onChange_;

    // Kept separate from lock_ and taken on its own in each use shown here.
    std::mutex taskLock_;
    std::list<Task> tasks_;
    bool shutDown_ = false;
};

// ---------------------------------------------------------------------------

std::optional<CoreSupervisor::Bundled> CoreSupervisor::Bundled::inBundle(const std::filesystem::path &bundleDir) {
    // The runner must be an executable regular file and the script must exist; filesystem errors
    // give nullopt rather than throwing.
    Bundled bundled{bundleDir / "Helpers" / "tarsel-core", bundleDir / "Resources" / "core" / "core-launch"};
    std::error_code ec;
    if (!std::filesystem::is_regular_file(bundled.node, ec) || ::access(bundled.node.c_str(), X_OK) != 0)
        return std::nullopt;
    if (!std::filesystem::exists(bundled.script, ec)) return std::nullopt;
    return bundled;
}

std::optional<CoreSupervisor::Bundled> CoreSupervisor::Bundled::inMainBundle() {
    std::error_code ec;
    // Linux resolves /proc/self/exe to the running binary; the bundle is two directories up, so
    // /opt/Tarsel/bin/tarsel gives /opt/Tarsel.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return inBundle(exe.parent_path().parent_path());
}

CoreSupervisor::CoreSupervisor(std::string storePath, std::filesystem::path logURL, std::optional<Bundled> bundled,
                               std::optional<std::string> explicitURL, Environment environment, MainQueue mainQueue,
                               Tuning tuning)
    : impl_(std::make_shared<Impl>(std::move(storePath), std::move(logURL), std::move(bundled),
                                   std::move(explicitURL), std::move(environment), std::move(mainQueue),
                                   std::move(tuning))) {
    // Set after make_shared, because the Impl cannot hand out a weak pointer to itself while it is
    // being constructed.
    impl_->self = impl_;
}

// Joins every task and ends an owned Core before the Impl can go away.
CoreSupervisor::~CoreSupervisor() { impl_->shutDown(); }

// TARSEL_STORE when it is set and non-empty, otherwise ~/.tarsel/events.db under homeDirectory.
std::string CoreSupervisor::defaultStorePath(const Environment &environment) {
    if (auto it = environment.find("TARSEL_STORE"); it != environment.end() && !it->second.empty())
        return it->second;
    return (std::filesystem::path(homeDirectory(environment)) / ".tarsel" / "events.db").string();
}

// TARSEL_LOG first, then an absolute XDG_STATE_HOME, then ~/.local/state, each ending in
// tarsel/core.log.
std::filesystem::path CoreSupervisor::defaultLogPath(const Environment &environment) {
    if (auto it = environment.find("TARSEL_LOG"); it != environment.end() && !it->second.empty())
        return it->second;
    // Relative values of XDG_STATE_HOME are invalid and ignored.
    if (auto it = environment.find("XDG_STATE_HOME");
        it != environment.end() && !it->second.empty() && it->second.front() == '/')
        return std::filesystem::path(it->second) / "tarsel" / "core.log";
    return std::filesystem::path(homeDirectory(environment)) / ".local" / "state" / "tarsel" / "core.log";
}

CoreSupervisor::Environment CoreSupervisor::processEnvironment() {
    Environment environment;
    // Entries without '=' or with an empty name are skipped; everything after the first '=' is the
    // value.
    for (char **entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        environment.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return environment;
}

// The public methods forward to the shared Impl, which tasks and callbacks reach only through weak
// pointers.
void CoreSupervisor::start() { impl_->start(); }
void CoreSupervisor::restart() { impl_->restart(); }
void CoreSupervisor::coreUnreachable() { impl_->coreUnreachable(); }
void CoreSupervisor::stop(Seconds grace) { impl_->stop(grace); }
std::optional<pid_t> CoreSupervisor::ownedPID() const { return impl_->ownedPID(); }
std::optional<double> CoreSupervisor::lastLaunchSeconds() const { return impl_->lastLaunchSeconds(); }
const std::string &CoreSupervisor::storePath() const { return impl_->storePath(); }
const std::filesystem::path &CoreSupervisor::logURL() const { return impl_->logPath(); }
std::optional<CoreSupervisor::DisplayEndpoint> CoreSupervisor::displayEndpoint() const {
    return impl_->displayEndpoint();
}
void CoreSupervisor::log(std::string_view text) const { impl_->log(text); }
void CoreSupervisor::setOnChange(OnChange onChange) { impl_->setOnChange(std::move(onChange)); }
const CoreSupervisor::Tuning &CoreSupervisor::tuning() const { return impl_->tuning(); }

}  // namespace tarsel
