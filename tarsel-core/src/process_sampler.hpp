#pragma once
// Samples the process table (/proc) for coding agents: which run, in which working
// directory, since when, with how much CPU time. Agents are recognised by their
// executable path or the first words of their command line, never by the whole
// command line (an argument that merely mentions an agent is no agent).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::core {

struct AgentProcess {
    int pid = 0;
    int ppid = 0;
    std::string agent;   // "claude" or "codex"
    std::string cwd;
    std::int64_t startedAt = 0;  // ms since 1970
    std::int64_t cpuMs = 0;      // user + system time
    std::vector<std::string> openLogs;  // open *.jsonl files (Codex keeps its rollout open)
};

struct ProcessSnapshot {
    std::int64_t at = 0;
    std::vector<AgentProcess> agents;
    // An agent of `source` has the session's log open, or runs in its directory.
    bool alive(const std::string &source, const std::string &cwd, const std::string &logFile = {}) const;
};

class ProcessSampler {
public:
    explicit ProcessSampler(std::string procRoot = "/proc");

    // Throws std::runtime_error when the process table cannot be read at all.
    ProcessSnapshot sample() const;

    // Which agent a process is, from its executable path and first arguments.
    static std::optional<std::string> classify(const std::string &exe, const std::vector<std::string> &argv);

private:
    std::string root_;
};

}  // namespace tarsel::core
