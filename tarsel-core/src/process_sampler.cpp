/*
 * Scans a Linux-style process table under root_ for running claude and codex agents. For each
 * numeric entry, sample reads the command line and executable, classifies it, and for matches
 * reads cwd, CPU time, start time and the open .jsonl logs into an AgentProcess.
 * ProcessSnapshot::alive then ties a session to a live agent by its working directory or by a log
 * file the agent holds open.
 */
#include "process_sampler.hpp"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "clock.hpp"

namespace tarsel::core {

namespace {

std::string baseName(const std::string &p) {
    auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool contains(const std::string &s, const char *needle) { return s.find(needle) != std::string::npos; }

std::string readLink(const std::string &path) {
    char buf[PATH_MAX];
    // Reads at most PATH_MAX - 1 bytes. Failures and empty results give an empty string, which
    // callers treat as "unknown".
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string out(buf, static_cast<std::size_t>(n));
    // A deleted executable (an agent updated while running) keeps its old path.
    constexpr std::string_view deleted = " (deleted)";
    // Example: "/usr/bin/codex (deleted)" becomes "/usr/bin/codex", so classify still matches the
    // path.
    if (out.size() > deleted.size() && out.compare(out.size() - deleted.size(), deleted.size(), deleted) == 0)
        out.resize(out.size() - deleted.size());
    return out;
}

// Reads up to limit bytes. A missing or unreadable file gives an empty string, since gcount is
// then 0.
std::string readSmall(const std::string &path, std::size_t limit = 8192) {
    std::ifstream in(path, std::ios::binary);
    std::string out(limit, '\0');
    in.read(out.data(), static_cast<std::streamsize>(limit));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// Finds the "btime" line, which holds boot time in seconds, and returns it in milliseconds. It
// returns 0 if there is no such line.
std::int64_t bootTimeMs(const std::string &root) {
    std::ifstream in(root + "/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            long long b = 0;
            in >> b;
            return b * 1000;
        }
        // Skips the rest of a line whose first word is not btime.
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

}  // namespace

// Matches only agents of the given source. An empty cwd or logFile never matches, so an unknown
// value cannot tie a session to every agent.
bool ProcessSnapshot::alive(const std::string &source, const std::string &cwd, const std::string &logFile) const {
    for (const auto &a : agents) {
        if (a.agent != source) continue;
        if (!cwd.empty() && a.cwd == cwd) return true;
        for (const auto &f : a.openLogs)
            if (!logFile.empty() && f == logFile) return true;
    }
    return false;
}

ProcessSampler::ProcessSampler(std::string procRoot) : root_(std::move(procRoot)) {}

std::optional<std::string> ProcessSampler::classify(const std::string &exe, const std::vector<std::string> &argv) {
    const std::string exeBase = baseName(exe);
    const std::string arg0 = argv.empty() ? std::string() : baseName(argv[0]);
    // A claude binary is recognised by its versions directory or by argv[0]; codex by its base
    // name, a "codex-" prefix or argv[0].
    if (contains(exe, "/claude/versions/") || arg0 == "claude") return "claude";
    if (exeBase == "codex" || exeBase.rfind("codex-", 0) == 0 || arg0 == "codex") return "codex";
    // Script installs run under node: look at the script, the first argument or two.
    if (exeBase.rfind("node", 0) == 0 || arg0.rfind("node", 0) == 0) {
        // Only argv[1] and argv[2] are checked, as sample splits at most four arguments.
        for (std::size_t i = 1; i < argv.size() && i <= 2; ++i) {
            if (contains(argv[i], "@anthropic-ai/claude-code/")) return "claude";
            if (contains(argv[i], "@openai/codex/")) return "codex";
        }
    }
    return std::nullopt;
}

ProcessSnapshot ProcessSampler::sample() const {
    ProcessSnapshot snap;
    snap.at = nowMs();
    DIR *dir = ::opendir(root_.c_str());
    if (!dir) throw std::runtime_error("the process table " + root_ + " cannot be read");
    // Falls back to 100 ticks per second when sysconf gives no positive value.
    const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
    const std::int64_t boot = bootTimeMs(root_);
    while (dirent *e = ::readdir(dir)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // strtol must consume the whole name, so entries such as "self" or "." are skipped along
        // with pid 0.
        if (!end || *end != '\0' || pid <= 0) continue;
        const std::string base = root_ + "/" + e->d_name;
        std::string cmd = readSmall(base + "/cmdline");
        if (cmd.empty()) continue;  // kernel threads and processes gone meanwhile
        std::vector<std::string> argv;
        std::size_t start = 0;
        // Only the first four arguments are kept, enough for classify.
        while (start < cmd.size() && argv.size() < 4) {
            std::size_t z = cmd.find('\0', start);
            if (z == std::string::npos) z = cmd.size();
            argv.push_back(cmd.substr(start, z - start));
            start = z + 1;
        }
        const std::string exe = readLink(base + "/exe");
        auto agent = classify(exe, argv);
        if (!agent) continue;
        AgentProcess a;
        a.pid = static_cast<int>(pid);
        a.agent = *agent;
        a.cwd = readLink(base + "/cwd");
        std::string stat = readSmall(base + "/stat", 2048);
        // The process name sits in parentheses and may itself hold spaces or ')', so the last ')'
        // is found and two bytes (") ") are skipped before splitting the fields.
        auto close = stat.rfind(')');
        if (close != std::string::npos) {
            std::istringstream rest(stat.substr(close + 2));
            std::string field;
            std::vector<std::string> f;
            while (rest >> field && f.size() < 22) f.push_back(field);
            // After the name: state(0) ppid(1) ... utime(11) stime(12) ... starttime(19)
            if (f.size() >= 20) {
                a.ppid = std::atoi(f[1].c_str());
                // User plus system ticks turned into milliseconds: 250 ticks at 100 per second
                // give 2500 ms.
                a.cpuMs = (std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) * 1000 / ticks;
                // starttime counts ticks since boot, so adding boot time gives wall time: 12345
                // ticks at 100 per second is boot + 123450 ms. With no btime, boot is 0.
                a.startedAt = boot + std::atoll(f[19].c_str()) * 1000 / ticks;
            }
        }
        // The logs it holds open tie it to its session exactly (a few hundred fds at most).
        if (DIR *fds = ::opendir((base + "/fd").c_str())) {
            int seen = 0;
            while (dirent *f = ::readdir(fds)) {
                // Dot entries are skipped, and after 512 descriptors the rest are no longer read,
                // which bounds the cost per process.
                if (f->d_name[0] == '.' || ++seen > 512) continue;
                std::string target = readLink(base + "/fd/" + f->d_name);
                // Only targets ending in ".jsonl" are kept as logs.
                if (target.size() > 6 && target.compare(target.size() - 6, 6, ".jsonl") == 0)
                    a.openLogs.push_back(std::move(target));
            }
            ::closedir(fds);
        }
        snap.agents.push_back(std::move(a));
    }
    ::closedir(dir);
    return snap;
}

}  // namespace tarsel::core
