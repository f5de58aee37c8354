/*
 * Starts a child with posix_spawn on fresh pipes and hands one shared State to two detached
 * threads. The reader forwards each chunk of standard output to onOutput. The waiter reaps the
 * child, records the exit under the mutex, and calls onExit once output has ended or been
 * cancelled through the eventfd. The handle and both threads each hold the State by shared_ptr, so
 * any descriptor still open is closed only when the last of them drops it. The mutex guards
 * reaped, exit, outputEnded and the input descriptor, and the condition variable wakes both
 * waitForExit and the waiter's wait for output.
 */
#include "ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace tarsel {

namespace {

// How long the exit report waits for the output to end after the child is reaped;
// a descendant that inherited the pipe could otherwise hold it open forever.
constexpr auto kOutputSettle = std::chrono::milliseconds(500);

// Resetting to -1 makes a second call a no-op. This lets closeInput, the reader, ~State and
// ~SpawnResources all close the same descriptors without double-closing.
void closeFd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

struct ChildProcess::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    pid_t pid = -1;
    bool reaped = false;
    std::optional<ChildExit> exit;
    bool outputEnded = false;
    int inputWrite = -1;
    int outputRead = -1;
    int cancelOutput = -1;  // eventfd that stops the reader
    std::function<void(std::string_view)> onOutput;
    std::function<void(pid_t, ChildExit)> onExit;

    ~State() {
        closeFd(inputWrite);
        closeFd(outputRead);
        closeFd(cancelOutput);
    }
};

namespace {

// Blocks in poll with no timeout on the output pipe and the cancel eventfd together. It stops on
// cancellation, end of file, or a read or poll error. It then always sends the empty end chunk,
// and only after that marks outputEnded.
void readOutput(const std::shared_ptr<ChildProcess::State> &state) {
    std::array<char, 65536> buffer;
    for (;;) {
        std::array<pollfd, 2> fds{{{state->outputRead, POLLIN, 0}, {state->cancelOutput, POLLIN, 0}}};
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Cancellation is checked before data, so once the waiter writes to the eventfd, any
        // output still in the pipe is dropped rather than drained.
        if (fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(state->outputRead, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero means every writer has closed the pipe, which includes any descendant that
        // inherited it. POLLHUP also makes revents nonzero, so a hang-up reaches this read and
        // ends the loop.
        if (n <= 0) break;
        if (state->onOutput) state->onOutput(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    // The end chunk comes before outputEnded is set, and onExit waits for outputEnded. So the
    // empty onOutput call always happens before onExit.
    if (state->onOutput) state->onOutput(std::string_view());
    std::lock_guard lock(state->mutex);
    closeFd(state->outputRead);
    state->outputEnded = true;
    state->changed.notify_all();
}

void awaitExit(const std::shared_ptr<ChildProcess::State> &state) {
    // Wait without reaping first, so that signal() can never reach a reused pid:
    // the zombie keeps the pid reserved until it is reaped under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    ChildExit exit;
    {
        std::lock_guard lock(state->mutex);
        int status = 0;
        pid_t got;
        // The real reap happens under the same lock that signal() takes. signal() therefore sees
        // either an unreaped zombie, whose pid is still reserved, or reaped set, in which case it
        // skips kill.
        while ((got = ::waitpid(state->pid, &status, 0)) < 0 && errno == EINTR) {
        }
        // If waitpid does not return the pid, `exit` keeps its defaults and is reported as status
        // 0, not signaled.
        if (got == state->pid) {
            // For example, a child killed by SIGTERM gives {15, true}, and one calling exit(3)
            // gives {3, false}.
            if (WIFSIGNALED(status))
                exit = {WTERMSIG(status), true};
            else
                exit = {WEXITSTATUS(status), false};
        }
        state->reaped = true;
        state->exit = exit;
        state->changed.notify_all();
    }
    {
        std::unique_lock lock(state->mutex);
        // Gives the reader up to 500 ms after the reap. If the pipe is still open, writing 1 to
        // the eventfd makes it readable, which wakes the reader's poll with the cancel entry set.
        // The second wait then has no limit, because the reader is sure to finish.
        if (!state->changed.wait_for(lock, kOutputSettle, [&] { return state->outputEnded; })) {
            uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(state->cancelOutput, &one, sizeof one);
            state->changed.wait(lock, [&] { return state->outputEnded; });
        }
    }
    // Runs on the waiter thread, outside the lock and after reaped is set, so running() already
    // answers false inside the callback.
    if (state->onExit) state->onExit(state->pid, exit);
}

// Owns every descriptor made during spawn so that each early return closes them. Descriptors
// handed to State are replaced with -1 by std::exchange, and the destructor then skips them.
struct SpawnResources {
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int nullDevice = -1;
    int cancel = -1;
    ~SpawnResources() {
        for (int *fd : {&input[0], &input[1], &output[0], &output[1], &nullDevice, &cancel}) closeFd(*fd);
    }
};

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(SpawnConfig config, std::string &error) {
    SpawnResources res;
    // All four ends are close-on-exec. The dup2 actions give the child its own copies on 0, 1 and
    // 2, which carry no such flag, so those three are the descriptors that survive exec.
    if (::pipe2(res.input, O_CLOEXEC) != 0 || ::pipe2(res.output, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    res.cancel = ::eventfd(0, EFD_CLOEXEC);
    if (res.cancel < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    int standardError = config.standardError;
    if (standardError < 0) {
        // Opened only for this spawn; SpawnResources closes the parent's copy once spawn returns.
        res.nullDevice = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (res.nullDevice < 0) {
            error = std::strerror(errno);
            return nullptr;
        }
        standardError = res.nullDevice;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, res.input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, res.output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, standardError, 2);
    // Whatever another thread opened without close-on-exec stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (config.workingDirectory)
        posix_spawn_file_actions_addchdir_np(&actions, config.workingDirectory->c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child starts with no blocked signals and every disposition at default, whatever masks or
    // handlers the spawning thread has.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argStrings;
    argStrings.push_back(config.executable);
    for (auto &a : config.arguments) argStrings.push_back(a);
    std::vector<char *> argv;
    for (auto &a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    // The map is the child's entire environment: an empty map gives an empty one. Keys that are
    // empty or contain '=' are skipped, so {"A=B", "x"} never reaches the child.
    for (auto &[key, value] : config.environment) {
        if (key.empty() || key.find('=') != std::string::npos) continue;
        envStrings.push_back(key + "=" + value);
    }
    std::vector<char *> envp;
    for (auto &e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn does no PATH search, so the executable must be a usable path. It returns an
    // error number instead of setting errno, hence strerror(rc).
    int rc = ::posix_spawn(&pid, config.executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        error = std::strerror(rc);
        return nullptr;
    }

    auto state = std::make_shared<State>();
    state->pid = pid;
    state->inputWrite = std::exchange(res.input[1], -1);
    state->outputRead = std::exchange(res.output[0], -1);
    state->cancelOutput = std::exchange(res.cancel, -1);
    state->onOutput = std::move(config.onOutput);
    state->onExit = std::move(config.onExit);
    // The parent closes the child's ends here. Otherwise the reader would never see end of file,
    // and the child would never see its input end when closeInput is called.
    closeFd(res.input[0]);
    closeFd(res.output[1]);

    // If a thread cannot be started, the child is killed and reaped at once so no zombie is left.
    // The State is then released, closing its descriptors.
    try {
        std::thread([state] { readOutput(state); }).detach();
    } catch (const std::system_error &e) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        error = e.what();
        return nullptr;
    }
    try {
        // If this thread fails after the reader has started, the kill below closes the child's
        // write end, so the reader sees end of output and finishes.
        std::thread([state] { awaitExit(state); }).detach();
    } catch (const std::system_error &e) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        error = e.what();
        return nullptr;
    }
    return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Nobody owns the child any more: closing its input lets a well-behaved Core end;
// the waiter thread still reaps it.
ChildProcess::~ChildProcess() { closeInput(); }

pid_t ChildProcess::pid() const { return state_->pid; }

// False only after the reap. A child that has exited but not yet been reaped still counts as
// running.
bool ChildProcess::running() const {
    std::lock_guard lock(state_->mutex);
    return !state_->reaped;
}

std::optional<ChildExit> ChildProcess::exitStatus() const {
    std::lock_guard lock(state_->mutex);
    return state_->exit;
}

// Checking reaped under the mutex is what keeps kill away from a pid the system may already have
// reused.
bool ChildProcess::signal(int sig) {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return false;
    return ::kill(state_->pid, sig) == 0;
}

void ChildProcess::closeInput() {
    std::lock_guard lock(state_->mutex);
    // Calling this again is harmless, since closeFd leaves -1 behind.
    closeFd(state_->inputWrite);
}

bool ChildProcess::waitForExit(std::chrono::duration<double> within) const {
    std::unique_lock lock(state_->mutex);
    // Returns true at once if the child is already reaped. A double duration is given in seconds,
    // so 0.5 waits half a second.
    return state_->changed.wait_for(lock, within, [&] { return state_->reaped; });
}

}  // namespace tarsel
