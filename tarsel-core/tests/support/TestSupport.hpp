#pragma once
// Helpers for the Core's tests: temporary homes, agent-log fixtures with times
// relative to now, and the real tarsel-core binary as a child process.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace coretest {

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string operator/(const std::string &rel) const { return path + "/" + rel; }
};

void writeFile(const std::string &path, const std::string &text);
void appendFile(const std::string &path, const std::string &text);
std::string readFile(const std::string &path);

// Replaces every time mark "T-hh:mm:ss" with the ISO time that long before `now`.
std::string materialize(const std::string &text, std::int64_t now);
// A fixture under fixtures/agent-logs, materialized and written to `dest`.
void installFixture(const std::string &rel, const std::string &dest, std::int64_t now);
std::string fixtureText(const std::string &rel);

std::int64_t nowMs();

// Runs `fn` as another user (65534) in a child process and answers what it returned:
// as root, permissions stop nobody, so this is how a test meets a folder it may not
// read. Call it while the test has no threads of its own. Without root, `fn` runs
// here (permissions then bind this user).
std::string asOtherUser(const std::function<std::string()> &fn);

// The real Core, started like the app starts it: launch script path first.
class CoreProcess {
public:
    // `byHand` runs the launch script itself with the arguments alone, as a person would.
    // `otherUser` runs it as user 65534 (through setpriv), for a test run as root.
    CoreProcess(const std::string &home, const std::vector<std::string> &args,
                const std::map<std::string, std::string> &env = {}, bool byHand = false, bool otherUser = false);
    ~CoreProcess();

    // The first line of standard output, waiting at most `ms`.
    std::optional<std::string> firstLine(int ms = 20000);
    void closeStdin();
    void signal(int sig);
    // The exit status (or 128 + signal), or nothing when still running after `ms`.
    std::optional<int> wait(int ms);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
    bool reaped_ = false;
};

struct Reply {
    int status = 0;  // 0: no HTTP answer
    std::string body;
};

// GET on a "http://127.0.0.1:port" base, with "X-Tarsel-Client: desktop" unless told not to.
Reply get(const std::string &base, const std::string &pathAndQuery, bool clientHeader = true,
          const std::string &host = "");

}  // namespace coretest
