#pragma once
// A child program started without a shell: standard input and output are pipes
// owned here, standard error is a descriptor the caller hands in, and nothing
// else is inherited. A dedicated waiter thread reaps the child, so no
// termination is missed and nothing is left as a zombie, even when the last
// handle is dropped while the child still runs.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

struct ChildExit {
    int status = 0;         // exit code, or the signal number when `signaled`
    bool signaled = false;  // ended by an uncaught signal
    bool operator==(const ChildExit &) const = default;
};

struct SpawnConfig {
    std::string executable;              // full path; also the child's argv[0]
    std::vector<std::string> arguments;  // after argv[0]
    std::optional<std::string> workingDirectory;
    std::map<std::string, std::string> environment;  // the child's whole environment
    int standardError = -1;  // duplicated into the child; -1 means the null device
    // Each chunk read from the child's standard output; an empty chunk means end of output.
    std::function<void(std::string_view)> onOutput;
    // Called once with the child's pid, after it is reaped and its output has ended (or stalled).
    std::function<void(pid_t, ChildExit)> onExit;
};

class ChildProcess {
public:
    // Starts the child; on failure returns null and sets `error` to the system's text.
    static std::shared_ptr<ChildProcess> spawn(SpawnConfig config, std::string &error);

    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const;
    bool running() const;
    std::optional<ChildExit> exitStatus() const;

    // Sends `sig` unless the child has already been reaped (so a reused pid is never hit).
    bool signal(int sig);
    // Closes the write end of the child's standard input.
    void closeInput();
    // True as soon as the child is no longer running; false if it still runs at the deadline.
    bool waitForExit(std::chrono::duration<double> within) const;

    struct State;

private:
    explicit ChildProcess(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tarsel
