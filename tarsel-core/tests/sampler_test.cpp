// The process sampler against the real process table.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "TestSupport.hpp"
#include "process_sampler.hpp"

using namespace tarsel::core;

// The table checks classify on pairs of executable path and argv: an agent is recognised from the
// executable's path or name, or from a package script given as the first argument to a node
// runtime. The three cases expecting nullopt show that the same words in later arguments, inside a
// shell -c string, or under an unrelated executable such as grep yield no agent.
TEST(ProcessSamplerTest, RecognisesAgentsByExecutableAndFirstArguments) {
    struct Case {
        std::string exe;
        std::vector<std::string> argv;
        std::optional<std::string> agent;
    } cases[] = {
        {"/home/u/.local/share/claude/versions/2.1.39", {"claude"}, "claude"},
        {"/usr/bin/node", {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}, "claude"},
        {"/opt/x/vendor/x86_64-unknown-linux-musl/codex/codex", {"codex", "exec"}, "codex"},
        {"/usr/bin/node", {"node", "/usr/lib/node_modules/@openai/codex/bin/codex.js"}, "codex"},
        {"/usr/bin/codex-x86_64-unknown-linux-gnu", {"codex-x86_64-unknown-linux-gnu"}, "codex"},
        // Mentioning an agent further along the command line is no agent.
        {"/usr/bin/bash", {"bash", "-c", "claude --help"}, std::nullopt},
        {"/usr/bin/grep", {"grep", "codex", "@openai/codex/"}, std::nullopt},
        {"/usr/bin/node", {"node", "server.js", "x", "@anthropic-ai/claude-code/"}, std::nullopt},
    };
    // Streaming c.exe into the failure message names the case that failed.
    for (const auto &c : cases) EXPECT_EQ(ProcessSampler::classify(c.exe, c.argv), c.agent) << c.exe;
}

TEST(ProcessSamplerTest, FindsARunningAgentWithItsDirectoryAndStart) {
    coretest::TempDir dir;
    const std::string work = dir / "project";
    std::filesystem::create_directories(work);
    // The child runs sleep through a symlink whose name classify takes for an agent, and execl
    // passes that path as argv[0] too.
    std::filesystem::create_symlink("/bin/sleep", dir / "claude");
    const std::string exe = dir / "claude";
    const std::string log = dir / "rollout.jsonl";
    coretest::writeFile(log, "");
    // Forking first lets the child chdir and open the log before exec; both survive exec, and they
    // are what the sampler reads back as cwd and openLogs.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // In the child, _exit skips the atexit handlers and buffers inherited from the test
        // process.
        if (::chdir(work.c_str()) != 0) ::_exit(1);
        ::open(log.c_str(), O_WRONLY | O_APPEND);  // held open across exec, as Codex holds its rollout
        ::execl(exe.c_str(), exe.c_str(), "30", nullptr);
        ::_exit(127);
    }
    std::optional<AgentProcess> found;
    // Polls up to 200 times at 10 ms, about two seconds, because the first sample may come before
    // the child has exec'd, while it is still a copy of the test binary.
    for (int i = 0; i < 200 && !found; ++i) {
        for (auto &a : ProcessSampler().sample().agents)
            if (a.pid == pid) found = a;
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child is killed and reaped above, before any assertion, so a failing ASSERT cannot leave
    // the sleep running.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->agent, "claude");
    // Compared with the canonical path because the temporary directory may be reached through a
    // symlink.
    EXPECT_EQ(found->cwd, std::filesystem::canonical(work).string());
    EXPECT_GT(found->startedAt, coretest::nowMs() - 60 * 1000);
    EXPECT_EQ(found->ppid, ::getpid());
    const std::string canonicalLog = std::filesystem::canonical(log).string();
    // Only the appended log is listed, not the standard streams the child inherited.
    EXPECT_EQ(found->openLogs, std::vector<std::string>{canonicalLog});
    ProcessSnapshot snap;
    snap.agents.push_back(*found);
    // alive needs the agent to match plus either the directory or an open log: the log alone is
    // enough, the directory alone is enough when no log is given, and a wrong agent or neither
    // match fails.
    EXPECT_TRUE(snap.alive("claude", "/elsewhere", canonicalLog));
    EXPECT_TRUE(snap.alive("claude", found->cwd));
    EXPECT_FALSE(snap.alive("codex", found->cwd, canonicalLog));
    EXPECT_FALSE(snap.alive("claude", "/elsewhere", "/other.jsonl"));
}

TEST(ProcessSamplerTest, AnUnreadableProcessTableIsAnError) {
    // A missing proc root makes sample throw rather than return an empty snapshot.
    EXPECT_THROW(ProcessSampler("/nonexistent/proc").sample(), std::runtime_error);
}
