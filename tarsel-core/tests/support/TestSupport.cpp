/*
 * Test helpers that make throwaway home folders, write and read files, turn relative time marks in
 * fixtures into ISO times, run code as user 65534 under root, and drive the tarsel-core binary as
 * a child process. CoreProcess starts the child in its constructor and talks to it over two pipes.
 * firstLine buffers its standard output, and wait reaps it. The destructor kills and reaps any
 * child that wait has not reaped. get reaches the child over loopback HTTP, on the port parsed
 * from a base URL.
 */
#include "TestSupport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "clock.hpp"

namespace coretest {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp overwrites the trailing XXXXXX in place, so the buffer must be writable; path then
    // holds the created name.
    std::string tmpl = (fs::temp_directory_path() / "tarsel-core-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions a test took away, so everything can be removed.
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // Errors land in ec, so the destructor never throws.
    fs::remove_all(path, ec);
}

void writeFile(const std::string &path, const std::string &text) {
    // Parent folders are created first; an existing file is truncated.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void appendFile(const std::string &path, const std::string &text) {
    // Unlike writeFile, this creates no parent folders.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::int64_t nowMs() { return tarsel::core::nowMs(); }

std::string asOtherUser(const std::function<std::string()> &fn) {
    if (::geteuid() != 0) return fn();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(pipeFds[0]);
        // Groups are dropped and the gid set before the uid, because once setuid succeeds the
        // process may no longer change them. Exit 2 marks that failure to the parent.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const std::string out = fn();
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::write(pipeFds[1], out.data() + done, out.size() - done);
            if (n <= 0) ::_exit(3);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buf[4096];
    // EOF comes only once every write end is closed: the child's on exit, and the parent's, closed
    // just above.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Any non-zero exit or death by signal becomes an exception, and the output read so far is
    // dropped.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error("the other user's part failed");
    return out;
}

std::string materialize(const std::string &text, std::int64_t now) {
    static const std::regex mark(R"(T-(\d\d):(\d\d):(\d\d))");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), mark);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const auto &m = *it;
        // Copies the text between the previous mark's end and this mark.
        out.append(text, last, static_cast<std::size_t>(m.position(0)) - last);
        // Example: "T-00:25:00" gives (0*3600 + 25*60 + 0)*1000 = 1500000, so the mark becomes
        // isoUtc(now - 1500000).
        const std::int64_t back = (std::stoll(m[1]) * 3600 + std::stoll(m[2]) * 60 + std::stoll(m[3])) * 1000;
        out += tarsel::core::isoUtc(now - back);
        last = static_cast<std::size_t>(m.position(0) + m.length(0));
    }
    // Copies the tail after the last mark, or the whole text when there is none.
    out.append(text, last, std::string::npos);
    return out;
}

std::string fixtureText(const std::string &rel) {
    const std::string path = std::string(TARSEL_CORE_FIXTURES) + "/" + rel;
    if (!fs::exists(path)) throw std::runtime_error("missing fixture " + path);
    return readFile(path);
}

void installFixture(const std::string &rel, const std::string &dest, std::int64_t now) {
    writeFile(dest, materialize(fixtureText(rel), now));
}

CoreProcess::CoreProcess(const std::string &home, const std::vector<std::string> &args,
                         const std::map<std::string, std::string> &env, bool byHand, bool otherUser) {
    int inPipe[2], outPipe[2];
    // O_CLOEXEC keeps these pipe ends out of the executed program. The dup2 copies on 0 and 1 do
    // not carry the flag, so they stay open.
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        for (const char *name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "TARSEL_STORE", "TARSEL_CORE_PORT",
                                 "TARSEL_CORE_DEMO"})
            ::unsetenv(name);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TZ", "UTC", 1);
        // Caller variables are set last, so they can override HOME and TZ.
        for (auto &[k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        // Exit 126 means chdir failed and 127 means execv failed, which keeps them apart in wait.
        if (::chdir(home.c_str()) != 0) ::_exit(126);
        std::vector<std::string> all;
        if (otherUser) all = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
        // With byHand, argv is the launch script followed by the arguments. Otherwise it is the
        // binary, then the launch script path, then the arguments. With otherUser, the setpriv
        // prefix comes first.
        all.push_back(byHand ? TARSEL_CORE_LAUNCH : TARSEL_CORE_BIN);
        if (!byHand) all.push_back(TARSEL_CORE_LAUNCH);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(all[0].c_str(), argv.data());
        ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
}

CoreProcess::~CoreProcess() {
    // Only an unreaped child is killed, so a pid already reaped is never signalled.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

std::optional<std::string> CoreProcess::firstLine(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto nl = buffer_.find('\n');
        // The line stays in buffer_, so repeated calls return the same line.
        if (nl != std::string::npos) return buffer_.substr(0, nl);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        // After a poll timeout or interruption, the loop rechecks the deadline.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        // EOF or a read error before any newline gives nullopt.
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

void CoreProcess::closeStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void CoreProcess::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> CoreProcess::wait(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Example: death by SIGTERM (15) gives 143.
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Reply get(const std::string &base, const std::string &pathAndQuery, bool clientHeader, const std::string &host) {
    const std::string prefix = "http://127.0.0.1:";
    // base must start with the prefix; stoi reads the leading digits and throws if there are none.
    int port = std::stoi(base.substr(prefix.size()));
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (clientHeader) headers.emplace("X-Tarsel-Client", "desktop");
    if (!host.empty()) headers.emplace("Host", host);
    auto res = client.Get(pathAndQuery.c_str(), headers);
    // With no HTTP answer at all, the Reply keeps status 0.
    if (!res) return {};
    return {res->status, res->body};
}

}  // namespace coretest
