// The log readers against small fixtures, straight into a real SQLite store.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>

#include "TestSupport.hpp"
#include "claude_reader.hpp"
#include "codex_reader.hpp"
#include "line_reader.hpp"
#include "model.hpp"
#include "store.hpp"

#include <set>
#include <unordered_set>
#include <sqlite3.h>
#include <sys/time.h>
#include <zstd.h>

using namespace tarsel::core;
using coretest::TempDir;

namespace {

// Per-column token sums for one source; `all` adds each row's total(), which the tests compare
// with figures worked out from the fixtures.
struct Totals {
    std::int64_t input = 0, output = 0, cacheWrite = 0, cacheRead = 0, reasoning = 0, all = 0;
};

// Reads every token row from time 0 and keeps only those of `source`. With no matching rows every
// field stays 0, so an unread source shows as all zeros rather than as an error.
Totals totals(Store &store, const std::string &source) {
    Totals t;
    for (const auto &row : store.tokensSince(0)) {
        if (row.source != source) continue;
        t.input += row.input;
        t.output += row.output;
        t.cacheWrite += row.cacheWrite;
        t.cacheRead += row.cacheRead;
        t.reasoning += row.reasoning;
        t.all += row.total();
    }
    return t;
}

// Filters all events since time 0 by kind and keeps them in the order eventsSince returns them.
// Callers either count the result or gather its keys into a set, so that order never matters to
// them.
std::vector<EventRow> events(Store &store, const std::string &kind) {
    std::vector<EventRow> out;
    for (auto &e : store.eventsSince(0))
        if (e.kind == kind) out.push_back(e);
    return out;
}

// Each test gets its own temporary folder holding four transcripts in one project folder. Two are
// top-level sessions, one is a subagent log nested under sess-a's folder, and one is an agent log
// lying beside the sessions. The store lives in the same folder.
class ClaudeReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One clock for the whole test. installFixture receives `now`, and collect's window is
        // measured back from the same value, so fixture times and the window always line up.
        now = coretest::nowMs();
        project = dir / "claude/projects/-home-u-src-alpha";
        coretest::installFixture("claude/sess-a.jsonl", project + "/sess-a.jsonl", now);
        coretest::installFixture("claude/sess-b.jsonl", project + "/sess-b.jsonl", now);
        coretest::installFixture("claude/agent-x1.jsonl", project + "/sess-a/subagents/agent-x1.jsonl", now);
        coretest::installFixture("claude/agent-old1.jsonl", project + "/agent-old1.jsonl", now);
        store = std::make_unique<Store>(dir / "events.db");
    }
    // A new reader on every call: consecutive collects in one test share only the files and the
    // store. The rows of one collect land in a single transaction.
    ReadStats collect() {
        ClaudeReader reader({dir / "claude"}, "m-test");
        store->begin();
        // The window starts 3600 * 1000 ms, one hour, before `now`.
        auto stats = reader.collect(*store, now - 3600 * 1000);
        store->commit();
        return stats;
    }
    TempDir dir;
    std::int64_t now = 0;
    std::string project;
    std::unique_ptr<Store> store;
};

// Worked total: 1160 + 1245 + 1337 + 0 + 513 + 100 + 50 = 4405. Only the largest copy of each
// response id is counted, even when it shows up again in a resumed session or in an agent log.
TEST_F(ClaudeReaderTest, CountsEachResponseOnceKeepingItsLargestCopyAcrossResumesAndSubagents) {
    auto stats = collect();
    // Four files: every installed transcript is found, including the one nested two folders below
    // sess-a.
    EXPECT_EQ(stats.files, 4);
    EXPECT_GE(stats.corrupt, 1);  // the line that is not JSON
    EXPECT_TRUE(stats.errors.empty());
    Totals t = totals(*store, "claude");
    // msg_A1 (final copy 1160), A2 1245, A3 1337, the synthetic error 0, B1 513, X1 100, O1 50.
    EXPECT_EQ(t.all, 4405);
    // Output sums to 142 over the six responses that produced any; the synthetic error contributes
    // nothing.
    EXPECT_EQ(t.output, 50 + 40 + 30 + 10 + 8 + 4);
    EXPECT_EQ(t.cacheWrite, 100);

    std::set<std::string> prompts;
    for (auto &e : events(*store, "prompt")) prompts.insert(e.key);
    EXPECT_EQ(prompts, (std::set<std::string>{"a-u1", "a-u4", "a-u7", "b-u1", "x-u1", "o-u1"}));
    auto results = events(*store, "tool_result");
    ASSERT_EQ(results.size(), 2u);
    // Of the two tool results, only toolu_2 carries flag 2. The other must carry 0.
    for (auto &r : results) EXPECT_EQ(r.flag, r.key == "toolu_2" ? 2 : 0) << r.key;  // 2: rejected by the user
    EXPECT_EQ(events(*store, "tool_use").size(), 2u);
    ASSERT_EQ(events(*store, "interrupt").size(), 1u);
    auto fails = events(*store, "fail");
    ASSERT_EQ(fails.size(), 1u);
    // rfind with position 0 only matches at the start, so this checks that the detail begins with
    // the API error text.
    EXPECT_EQ(fails[0].detail.rfind("API Error: 529", 0), 0u) << fails[0].detail;

    auto sessions = store->sessionsActiveSince(0);
    std::map<std::string, SessionRow> byId;
    for (auto &s : sessions) byId[s.id] = s;
    // Agent sessions are keyed as parent/agent. Both agent logs get parent sess-a: x1 from its
    // nested folder and old1 from the file beside the sessions.
    ASSERT_TRUE(byId.count("sess-a/x1"));
    EXPECT_EQ(byId["sess-a/x1"].parent, "sess-a");
    ASSERT_TRUE(byId.count("sess-a/old1"));
    EXPECT_EQ(byId["sess-a/old1"].parent, "sess-a");
    EXPECT_EQ(byId["sess-b"].title, "Resume test fixing");
    EXPECT_EQ(byId["sess-a"].cwd, "/home/u/src/alpha");
}

// Each case is one transcript line, paired with whether it must produce a prompt event.
TEST_F(ClaudeReaderTest, OnlyWhatThePersonTypedOrPastedStartsATurn) {
    struct Case {
        const char *name;
        const char *line;
        bool prompt;
    } cases[] = {
        {"typed text", R"({"type":"user","message":{"content":"go"}})", true},
        {"text block", R"({"type":"user","message":{"content":[{"type":"text","text":"go"}]}})", true},
        {"pasted image", R"({"type":"user","message":{"content":[{"type":"image","source":{}}]}})", true},
        {"tool result", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t9","content":"x"}]}})", false},
        {"slash command", R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})", false},
        {"command output", R"({"type":"user","message":{"content":"<local-command-stdout>ok</local-command-stdout>"}})", false},
        {"meta", R"({"type":"user","isMeta":true,"message":{"content":"Caveat: ..."}})", false},
        {"compact summary", R"({"type":"user","isCompactSummary":true,"message":{"content":"This session is being continued"}})", false},
        {"interrupt", R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})", false},
        // Typed while the agent was busy: an attachment line, not a user line.
        {"queued text", R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"and the docs"}})", true},
        {"queued blocks", R"({"type":"attachment","attachment":{"prompt":[{"type":"text","text":"go"}],"type":"queued_command"}})", true},
        {"queued slash command", R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"<command-name>/clear</command-name>"}})", false},
        {"another attachment", R"({"type":"attachment","attachment":{"type":"edited_text_file","content":"x = 1"}})", false},
    };
    // `i` numbers the cases so each gets its own uuid and file. Earlier cases' files stay in place
    // and are collected again, so only this case's key is looked for.
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = c.line;
        // Give every line its identity, session and time.
        line.insert(1, "\"uuid\":\"case" + std::to_string(++i) + "\",\"sessionId\":\"cases\",\"timestamp\":\"" +
                           coretest::materialize("T-00:00:30", now) + "\",");
        coretest::writeFile(dir / ("claude/projects/-cases/cases" + std::to_string(i) + ".jsonl"), line + "\n");
        collect();
        bool found = false;
        // `found` ORs over every prompt in the store, so a prompt from any earlier case cannot
        // satisfy this case.
        for (auto &e : events(*store, "prompt")) found |= e.key == "case" + std::to_string(i);
        EXPECT_EQ(found, c.prompt);
    }
}

// A transcript with queued commands must become three runs whose times are checked to the
// millisecond. The text typed in the queue must not appear anywhere on disk.
TEST(ClaudeQueuedCommandTest, AQueuedCommandStartsATurnAndEndsTheWaitButItsTextIsNeverStored) {
    TempDir dir;
    const std::int64_t now = coretest::nowMs();
    coretest::installFixture("claude/sess-queued.jsonl", dir / "claude/projects/-home-u-src-gamma/sess-q.jsonl", now);
    {
        Store store(dir / "events.db");
        ClaudeReader reader({dir / "claude"}, "m-host");
        store.begin();
        reader.collect(store, now - 3600 * 1000);
        store.commit();
        ModelInput in;
        in.now = now;
        // The host's first field matches the machine name given to the reader.
        in.host = {"m-host", "host", "laptop", false};
        in.processes.at = now;
        Model m = buildModel(store, in);
        constexpr std::int64_t kMin = 60 * 1000;
        ASSERT_EQ(m.runs.size(), 3u);
        // The first turn ended a minute before the queued command came in: that minute waited on the user.
        EXPECT_EQ(m.runs[0].status, "completed");
        // The second run starts exactly one minute after the first ended. That same minute is
        // booked as the first run's wait.
        EXPECT_EQ(m.runs[1].startedAt - m.runs[0].endedAt, kMin);
        EXPECT_EQ(m.runs[0].waitedMs, kMin);
        // The second arrived while a tool call was under way and began a turn of its own.
        EXPECT_EQ(m.runs[2].startedAt, now - 16 * kMin);
        EXPECT_EQ(m.runs[1].tools, 1);
        EXPECT_EQ(m.runs[2].status, "completed");
    }
    // Only keys and times are kept, never what was typed.
    for (const char *file : {"events.db", "events.db-wal"}) {
        if (!std::filesystem::exists(dir / file)) continue;
        const std::string bytes = coretest::readFile(dir / file);
        EXPECT_EQ(bytes.find("QUEUED-SECRET"), std::string::npos) << file;
    }
}

TEST_F(ClaudeReaderTest, APartialLastLineWaitsUntilItIsComplete) {
    collect();
    // Six prompts on the first pass. a-u8 sits on the unterminated last line of sess-a, so it is
    // not among them yet.
    EXPECT_TRUE(events(*store, "prompt").size() == 6u);
    auto state = store->file(project + "/sess-a.jsonl");
    ASSERT_TRUE(state);
    EXPECT_LT(state->offset, state->size);  // stopped at the unterminated tail

    // Appending the closing brace and newline completes that last line.
    coretest::appendFile(project + "/sess-a.jsonl", "}\n");
    auto again = collect();
    // Only the file that grew is read again; the other three are unchanged.
    EXPECT_EQ(again.files, 1);
    std::set<std::string> prompts;
    for (auto &e : events(*store, "prompt")) prompts.insert(e.key);
    EXPECT_TRUE(prompts.count("a-u8"));
    // A third collect with nothing appended reads zero bytes.
    EXPECT_EQ(collect().bytes, 0);  // nothing new: nothing read
    // The completed line adds a prompt but no tokens, and nothing read before is counted twice.
    EXPECT_EQ(totals(*store, "claude").all, 4405);
}

// A shrunken file, a file swapped for a new inode, and a file rewritten in place must each be read
// again. Token totals may only grow by the genuinely new responses.
TEST_F(ClaudeReaderTest, ATruncatedOrReplacedFileIsReadAgainWithoutCountingTwice) {
    collect();
    const std::string b = project + "/sess-b.jsonl";
    // Truncated to its first two lines.
    std::string text = coretest::readFile(b);
    // `cut` is the index just past the second newline. For example, with newlines at 10 and 25,
    // cut is 26 and the file keeps 26 bytes.
    std::size_t cut = text.find('\n', text.find('\n') + 1) + 1;
    coretest::writeFile(b, text.substr(0, cut));
    collect();
    // The reader starts over on the shorter file and stops at its new end.
    EXPECT_EQ(store->file(b)->offset, static_cast<std::int64_t>(cut));
    // Re-reading the same two lines leaves the totals at 4405, because rows are keyed by response.
    EXPECT_EQ(totals(*store, "claude").all, 4405);

    // Replaced by a new file (another inode) with one new response.
    std::filesystem::remove(b);
    coretest::writeFile(b, text + coretest::materialize(
        R"({"cwd":"/home/u/src/alpha","sessionId":"sess-b","message":{"id":"msg_B2","model":"claude-sonnet-4-5","stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2}},"requestId":"req_B2","type":"assistant","uuid":"b-a2","timestamp":"T-00:01:00"})"
        "\n", now));
    collect();
    // Adds 3: input 1 plus output 2 from msg_B2.
    EXPECT_EQ(totals(*store, "claude").all, 4405 + 3);

    // Rewritten in place (same inode, as large as before, other content): read from the start.
    const std::string x1 = project + "/sess-a/subagents/agent-x1.jsonl";
    std::string agent = coretest::readFile(x1);
    std::string rewritten = coretest::materialize(
        R"({"cwd":"/w","sessionId":"sess-a","isSidechain":true,"agentId":"x1","message":{"id":"msg_X9","model":"m","stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}},"requestId":"r9","type":"assistant","uuid":"x9","timestamp":"T-00:00:20"})",
        now);
    // Pads with spaces so that, counting the final newline, the new content is agent.size() + 10
    // bytes. The file therefore ends 10 bytes longer with the same inode, so its size alone looks
    // like an append.
    rewritten += std::string(agent.size() + 10 - rewritten.size() - 1, ' ') + "\n";
    // "r+" writes over the existing bytes without truncating, so the inode is kept.
    std::FILE *f = std::fopen(x1.c_str(), "r+");
    ASSERT_TRUE(f);
    std::fwrite(rewritten.data(), 1, rewritten.size(), f);
    std::fclose(f);
    collect();
    // Adds 2: input 1 plus output 1 from msg_X9.
    EXPECT_EQ(totals(*store, "claude").all, 4405 + 3 + 2);
}

TEST_F(ClaudeReaderTest, ANewSessionWrittenOverTheSameFileIsReadWhole) {
    // Transcript lines share their first 64 bytes whatever session they belong to.
    auto sessionText = [&](const std::string &id, int prompts) {
        std::string text;
        for (int i = 0; i < prompts; ++i)
            text += coretest::materialize(
                R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/w","sessionId":")" + id +
                    R"(","type":"user","message":{"content":"go"},"uuid":")" + id + "-" + std::to_string(i) +
                    R"(","timestamp":"T-00:0)" + std::to_string(9 - i) + ":00\"}\n",
                now);
        return text;
    };
    const std::string path = project + "/reused.jsonl";
    coretest::writeFile(path, sessionText("one", 2));
    collect();
    struct stat before {};
    ::stat(path.c_str(), &before);
    // The second session is longer than the first, so the offset stored after "one" falls inside
    // the new content.
    coretest::writeFile(path, sessionText("two", 6));  // truncated and written again: the same inode
    struct stat after {};
    ::stat(path.c_str(), &after);
    // The premise of the test: the path kept its inode across the rewrite.
    ASSERT_EQ(before.st_ino, after.st_ino);
    collect();
    std::set<std::string> prompts;
    for (auto &e : events(*store, "prompt"))
        if (e.session == "two") prompts.insert(e.key);
    // All six prompts of "two" are read, including those before the old offset.
    EXPECT_EQ(prompts.size(), 6u);
    // The stored offset ends at the full length of the new text.
    EXPECT_EQ(store->file(path)->offset, static_cast<std::int64_t>(sessionText("two", 6).size()));
}

TEST_F(ClaudeReaderTest, HostileLinesAreSkippedAndTheLinesAfterThemRead) {
    std::string hostile = coretest::materialize(coretest::fixtureText("bad/hostile.jsonl"), now);
    // A well-formed line whose content is 3 << 20 bytes (3 MiB). It must still become the prompt
    // "big" rather than be rejected.
    hostile += R"({"type":"user","uuid":"big","sessionId":"hostile","timestamp":")" +
               coretest::materialize("T-00:00:30", now) + R"(","message":{"content":")" +
               std::string(3 << 20, 'A') + "\"}}\n";
    hostile += coretest::materialize(
        R"({"type":"user","uuid":"after","sessionId":"hostile","cwd":"/tmp","timestamp":"T-00:00:10","message":{"content":"still read"}})"
        "\n", now);
    coretest::writeFile(project + "/hostile.jsonl", hostile);
    ReadStats stats;
    ASSERT_NO_THROW(stats = collect());
    // The hostile fixture yields at least five corrupt lines, and reading carries on past them to
    // "after".
    EXPECT_GE(stats.corrupt, 5);
    std::set<std::string> prompts;
    for (auto &e : events(*store, "prompt")) prompts.insert(e.key);
    EXPECT_TRUE(prompts.count("after"));
    EXPECT_TRUE(prompts.count("big"));
    for (auto &t : store->tokensSince(0)) {
        EXPECT_GE(t.input, 0);
        EXPECT_GE(t.output, 0);
        // Whatever numbers hostile lines held, no stored row has negative counts or a total above
        // 4×10^15.
        EXPECT_LE(t.total(), 4'000'000'000'000'000LL);
    }
}

TEST_F(ClaudeReaderTest, ALogSwappedForAFifoAfterTheListingIsSkippedNotWaitedOn) {
    // The listing saw a regular file; by the time it is opened it is a FIFO nobody writes.
    const std::string path = project + "/swapped.jsonl";
    // A FIFO stands at a .jsonl path. readFile is called on it directly, as if the listing had
    // seen a regular file there.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ClaudeReader reader({dir / "claude"}, "m-test");
    ReadStats stats;
    store->begin();
    // The read runs on another thread, so a reader blocked on the FIFO can be detected after a
    // 5-second wait.
    auto read = std::async(std::launch::async, [&] { reader.readFile(*store, path, stats); });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Release the reader so the test can end, then fail.
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        read.wait();
        // The open transaction is rolled back before failing, so the store is left consistent for
        // teardown.
        store->rollback();
        FAIL() << "the reader waited for a writer of the FIFO";
    }
    read.get();
    store->commit();
    EXPECT_TRUE(stats.errors.empty());
    // The FIFO counts as no file and leaves no file state behind.
    EXPECT_EQ(stats.files, 0);
    EXPECT_FALSE(store->file(path));
}

TEST(LogListingTest, AFolderThatCannotBeReadIsReportedByName) {
    TempDir dir;
    const std::string projects = dir / "claude/projects";
    coretest::writeFile(projects + "/open/a.jsonl", "{}\n");
    coretest::writeFile(projects + "/locked/b.jsonl", "{}\n");
    // The temporary folder is opened to others so the listing can reach `projects`. "locked" gets
    // no permissions at all.
    std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
    std::filesystem::permissions(projects + "/locked", std::filesystem::perms::none);
    // The listing runs inside coretest::asOtherUser, and its result comes back as text: the file
    // count, then one error per line.
    const std::string seen = coretest::asOtherUser([&] {
        // The callback only counts the files it is handed, so `files` is the number of log files
        // the listing reached.
        auto stats = readLogDirs({projects}, 0, nullptr, [](const std::string &, ReadStats &s) { ++s.files; });
        std::string out = std::to_string(stats.files);
        for (auto &e : stats.errors) out += "\n" + e;
        return out;
    });
    // The first line is the count. 1 means open/a.jsonl was still read despite the locked sibling.
    EXPECT_EQ(seen.substr(0, seen.find('\n')), "1");  // the readable folder is still read
    // The error starts with the locked folder's path followed by ": ".
    EXPECT_NE(seen.find(projects + "/locked: "), std::string::npos) << seen;
}

TEST(ReaderMemoryTest, AParserGrownByAHugeLineGivesItsMemoryBack) {
    TempDir dir;
    const std::int64_t now = coretest::nowMs();
    // One well-formed user line of 8 << 20 bytes (8 MiB), written to both a Claude log and a Codex
    // rollout.
    const std::string big = R"({"type":"user","uuid":"big","sessionId":"s","timestamp":")" +
                            coretest::materialize("T-00:00:30", now) + R"(","message":{"content":")" +
                            std::string(8 << 20, 'A') + "\"}}\n";
    coretest::writeFile(dir / "claude/projects/-w/s.jsonl", big);
    coretest::writeFile(dir / "codex/sessions/2026/01/01/rollout-big.jsonl", big);
    Store store(dir / "events.db");
    ClaudeReader claude({dir / "claude"}, "m");
    CodexReader codex({dir / "codex"}, "m");
    store.begin();
    claude.collect(store, now - 3600 * 1000);
    codex.collect(store, now - 3600 * 1000);
    store.commit();
    // Exactly one prompt from the two copies.
    EXPECT_EQ(events(store, "prompt").size(), 1u);  // the line was read
    // After the huge line, each parser's capacity is back to at most 1 << 20 bytes (1 MiB).
    EXPECT_LE(claude.parserCapacity(), 1u << 20);
    EXPECT_LE(codex.parserCapacity(), 1u << 20);
}

TEST(LongLastLineTest, AnUnchangedLastLineThatIsNoRecordIsNotReadAgain) {
    TempDir dir;
    const std::string path = dir / "log.jsonl";
    // A complete record, then 1 MiB of 'x' with no newline after it.
    const std::size_t tail = 1 << 20;
    coretest::writeFile(path, "{\"a\":1}\n" + std::string(tail, 'x'));
    FileState state;
    state.path = path;
    int lines = 0;
    std::size_t offered = 0;
    // Passed into each read, so the reader knows whether the previous call already left this tail
    // unread.
    bool refused = false;  // what a reader remembers of the previous read
    auto read = [&] {
        // The first callback counts complete lines. The last one is offered an unterminated tail,
        // adds its size to `offered`, and returns false to refuse it.
        ReadOutcome out = LineReader::read(
            path, state, [&](const Line &) { ++lines; }, {},
            [&](const Line &l) {
                offered += l.size;
                return false;
            },
            refused);
        // A nonzero `unread` means the tail was left unread this time.
        refused = out.unread != 0;
        return out;
    };
    // On the first sight of the file, the tail is not offered at all.
    read();  // just seen: it may still be being written
    EXPECT_EQ(offered, 0u);
    // The second read offers the whole 1 MiB tail once and reports it as unread.
    EXPECT_EQ(read().unread, 1);
    EXPECT_EQ(offered, tail);
    // With `refused` set and the file unchanged, three more reads leave `offered` at exactly one
    // tail.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read().unread, 1);
    EXPECT_EQ(offered, tail) << "the same tail was read and offered again";
    // The newline ends the x line, and a second record follows.
    coretest::appendFile(path, "\n{\"b\":2}\n");
    EXPECT_EQ(read().unread, 0);
    // Three lines: {"a":1}, the long x line, and {"b":2}. The state's offset has reached the end
    // of the file.
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(state.offset, state.size);
}

TEST(LongLastLineTest, ALineTooLongToReadIsPassedOverOnceAlsoWhileItIsStillWritten) {
    TempDir dir;
    const std::int64_t now = coretest::nowMs();
    const std::string path = dir / "claude/projects/-w/long.jsonl";
    // One line longer than kMaxLine by 1 MiB, still without its newline.
    coretest::writeFile(path, "{" + std::string(LineReader::kMaxLine + (1 << 20), 'x'));
    Store store(dir / "events.db");
    ClaudeReader reader({dir / "claude"}, "m");
    auto collect = [&] {
        store.begin();
        ReadStats stats = reader.collect(store, now - 3600 * 1000);
        store.commit();
        return stats;
    };
    // The overlong line is counted as corrupt on the first collect, even though it is
    // unterminated.
    EXPECT_EQ(collect().corrupt, 1);
    EXPECT_EQ(collect().corrupt, 0) << "counted again: it was read again";
    // The added x's lengthen that same line.
    coretest::appendFile(path, std::string(1000, 'x'));
    EXPECT_EQ(collect().corrupt, 0);
    // The added bytes are skipped as part of the passed-over line, and the offset is at the end
    // again.
    EXPECT_EQ(store.file(path)->offset, store.file(path)->size) << "what was passed over stays passed";
    // "x\n" finally ends the long line, and a valid prompt line follows it.
    coretest::appendFile(path, "x\n" + coretest::materialize(
        R"({"type":"user","uuid":"after","sessionId":"long","cwd":"/w","timestamp":"T-00:01:00","message":{"content":"go"}})"
        "\n", now));
    EXPECT_EQ(collect().corrupt, 0);
    EXPECT_EQ(events(store, "prompt").size(), 1u);  // the line after it is read
    // The file's own corrupt count stays at 1 across all five collects.
    EXPECT_EQ(store.file(path)->corrupt, 1);
}

// ---- Codex ----------------------------------------------------------------------

class CodexReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        now = coretest::nowMs();
        store = std::make_unique<Store>(dir / "events.db");
    }
    // Puts a fixture into the rollout folder under `name`, with times materialized against `now`.
    void install(const std::string &fixture, const std::string &name) {
        coretest::installFixture("codex/" + fixture, dir / ("codex/sessions/2026/01/01/" + name), now);
    }
    // Reads one rollout directly with readFile, skipping the listing and the time window, and
    // requires that it reported no errors.
    void collectFile(const std::string &name) {
        CodexReader reader({dir / "codex"}, "m-test");
        ReadStats stats;
        store->begin();
        reader.readFile(*store, dir / ("codex/sessions/2026/01/01/" + name), stats);
        store->commit();
        EXPECT_TRUE(stats.errors.empty());
    }
    TempDir dir;
    std::int64_t now = 0;
    std::unique_ptr<Store> store;
};

// The rollout names used below. The session ids the fork test expects appear at their ends.
const char *kA = "rollout-2026-01-01T10-00-00-0199aaaa-0000-7000-8000-000000000001.jsonl";
const char *kFork = "rollout-2026-01-01T10-10-00-0199bbbb-0000-7000-8000-000000000002.jsonl";

TEST_F(CodexReaderTest, CountsChangesOfTheCumulativeTotalOnly) {
    install("rollout-a.jsonl", kA);
    collectFile(kA);
    Totals t = totals(*store, "codex");
    // Input is stored uncached: 1500 cumulative input minus 600 cached gives 900.
    EXPECT_EQ(t.input, 900);       // uncached input: 1500 - 600
    EXPECT_EQ(t.cacheRead, 600);
    // Output 300 already includes the 80 reasoning tokens, so all = 900 + 600 + 300 = 1800, with
    // reasoning not added again.
    EXPECT_EQ(t.output, 300);      // reasoning is part of it
    EXPECT_EQ(t.reasoning, 80);
    EXPECT_EQ(t.all, 1800);
    ASSERT_EQ(events(*store, "prompt").size(), 1u);  // task_started and its user_message are one turn
    EXPECT_EQ(events(*store, "end").size(), 1u);
    EXPECT_EQ(events(*store, "tool_use").size(), 1u);
    EXPECT_EQ(events(*store, "tool_error").size(), 1u);
    auto sessions = store->sessionsActiveSince(0);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].cwd, "/home/u/src/beta");
}

TEST_F(CodexReaderTest, AForkCountsOnlyItsOwnTurnInEitherReadingOrder) {
    for (bool forkFirst : {false, true}) {
        SCOPED_TRACE(forkFirst ? "fork first" : "parent first");
        // Each order gets a fresh store. Both rollouts are installed over the same paths each
        // time.
        TempDir fresh;
        store = std::make_unique<Store>(fresh / "events.db");
        install("rollout-a.jsonl", kA);
        install("rollout-fork.jsonl", kFork);
        if (forkFirst) collectFile(kFork);
        collectFile(kA);
        if (!forkFirst) collectFile(kFork);
        // 2400 = the parent's 1800 plus 600 from the fork's own turn. What the fork repeats from
        // its parent is not counted again.
        EXPECT_EQ(totals(*store, "codex").all, 2400);
        std::set<std::string> turns;
        for (auto &e : events(*store, "prompt")) turns.insert(e.key + "@" + e.session);
        EXPECT_EQ(turns, (std::set<std::string>{"turn-1@0199aaaa-0000-7000-8000-000000000001",
                                                "turn-2@0199bbbb-0000-7000-8000-000000000002"}));
    }
}

TEST_F(CodexReaderTest, AppendedTotalsContinueFromTheStoredOneAndHostileLinesAreSkipped) {
    install("rollout-a.jsonl", kA);
    collectFile(kA);
    coretest::appendFile(dir / ("codex/sessions/2026/01/01/" + std::string(kA)),
                         coretest::materialize(coretest::fixtureText("bad/hostile.jsonl"), now) +
                             coretest::materialize(
                                 R"({"timestamp":"T-00:00:05","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1600,"cached_input_tokens":600,"output_tokens":350,"reasoning_output_tokens":80,"total_tokens":1950}}}})"
                                 "\n",
                                 now));
    collectFile(kA);
    // The new cumulative total 1950 (1600 + 350) is added as a change of 150 over 1800. The
    // hostile lines before it change nothing.
    EXPECT_EQ(totals(*store, "codex").all, 1950);
}

TEST_F(CodexReaderTest, ATotalThatGoesBackOrJumpsImplausiblyBecomesTheNewBaseline) {
    // Worked sums. Inflated: 1100 + 550, the jump skipped, then +110 + 110 = 1870. Restart: 1650,
    // then 220 becomes the baseline, then +110 = 1760. Damaged: 1650, the 11 ignored, then +110 =
    // 1760.
    struct Case {
        const char *name;
        std::vector<std::pair<std::int64_t, std::int64_t>> totals;  // cumulative input, output
        // The sum the store must hold once every line has been read.
        std::int64_t counted;
    } cases[] = {
        // The inflated total is not counted, and the ones after it still are.
        {"one inflated total", {{1000, 100}, {1500, 150}, {100'000'000'000'000, 100'000'000'000}, {1600, 160}, {1700, 170}}, 1870},
        // A total that starts again from less goes on from there.
        {"a total that starts again", {{1000, 100}, {1500, 150}, {200, 20}, {300, 30}}, 1650 + 110},
        // A damaged small line alone changes nothing.
        {"one damaged small total", {{1000, 100}, {1500, 150}, {10, 1}, {1600, 160}}, 1760},
    };
    for (const auto &c : cases) {
        // Reading after each append puts every total into its own collect, resuming from stored
        // state. Both ways must give the same sum.
        for (bool oneByOne : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (oneByOne ? ", read after each line" : ", read at once"));
            TempDir fresh;
            // Swapping paths points `dir`, which collectFile uses, at an empty folder. Swapping
            // back at the end returns each TempDir its own folder.
            dir.path.swap(fresh.path);
            store = std::make_unique<Store>(dir / "events.db");
            const std::string path = dir / ("codex/sessions/2026/01/01/" + std::string(kA));
            // A session header before any totals.
            coretest::writeFile(path, coretest::materialize(
                R"({"timestamp":"T-00:40:00","type":"session_meta","payload":{"id":"s1","timestamp":"T-00:40:00","cwd":"/w"}})"
                "\n", now));
            int second = 0;
            for (auto [in, out] : c.totals) {
                coretest::appendFile(path, coretest::materialize(
                    R"({"timestamp":"T-00:30:)" + std::to_string(10 + second++) +
                    R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
                    std::to_string(in) + R"(,"cached_input_tokens":0,"output_tokens":)" + std::to_string(out) +
                    R"(,"reasoning_output_tokens":0,"total_tokens":)" + std::to_string(in + out) + "}}}}\n", now));
                if (oneByOne) collectFile(kA);
            }
            collectFile(kA);
            EXPECT_EQ(totals(*store, "codex").all, c.counted);
            // The store is closed before its folder is swapped back and removed.
            store.reset();
            dir.path.swap(fresh.path);
        }
    }
}

// `text` as zstd frames one after another, as a writer that finished a frame now and then leaves it.
std::string zstdOf(const std::string &text, int frames = 1) {
    // `part` rounds up. For 10 bytes in 3 frames it is 4, giving frames of 4, 4 and 2 bytes. Empty
    // text gives empty output.
    std::string out;
    const std::size_t part = (text.size() + frames - 1) / frames;
    for (std::size_t at = 0; at < text.size(); at += part) {
        const std::size_t n = std::min(part, text.size() - at);
        // The buffer is sized to the worst case, then cut to what ZSTD_compress wrote at level 3.
        std::string frame(ZSTD_compressBound(n), '\0');
        frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data() + at, n, 3));
        out += frame;
    }
    return out;
}

// The fixture, then enough totals that the decompressed text passes several reads and blocks.
std::string longRollout(std::int64_t now, int totals, int extra = 0) {
    // After the fixture, line i raises input by 10i, output by i and total by 11i over the
    // fixture's 1500/300/1800. With 4000 totals the last is 45800.
    std::string text = coretest::materialize(coretest::fixtureText("codex/rollout-a.jsonl"), now);
    for (int i = 1; i <= totals + extra; ++i)
        text += coretest::materialize(
            R"({"timestamp":"T-00:30:00","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
                std::to_string(1500 + 10 * i) + R"(,"cached_input_tokens":600,"output_tokens":)" + std::to_string(300 + i) +
                R"(,"reasoning_output_tokens":80,"total_tokens":)" + std::to_string(1800 + 11 * i) + "}}}}\n",
            now);
    return text;
}

TEST_F(CodexReaderTest, ACompressedRolloutCountsAsItsPlainTwinAndThePlainOneWinsWhenBothAreThere) {
    const std::string name = "/sessions/2026/01/01/" + std::string(kA);
    const std::string text = longRollout(now, 4000);
    // The text is over three times the decompression input size, so reading it spans several
    // blocks.
    ASSERT_GT(text.size(), 3u * ZSTD_DStreamInSize());
    coretest::writeFile(dir / "plain" + name, text);
    coretest::writeFile(dir / "zst" + name + ".zst", zstdOf(text, 3));
    // Everything a collect of one home leaves in a store of its own.
    auto readHome = [&](const std::string &home) {
        TempDir d;
        Store s(d / "events.db");
        CodexReader reader({home}, "m");
        s.begin();
        ReadStats stats = reader.collect(s, now - 3600 * 1000);
        s.commit();
        EXPECT_TRUE(stats.errors.empty()) << stats.errors.front();
        const Totals t = totals(s, "codex");
        std::string out = std::to_string(t.input) + " " + std::to_string(t.output) + " " + std::to_string(t.cacheRead) +
                          " " + std::to_string(t.reasoning) + " " + std::to_string(t.all);
        for (auto &e : s.eventsSince(0)) out += " " + e.kind + ":" + e.key;
        for (auto &r : s.sessionsActiveSince(0)) out += " " + r.id + "@" + r.cwd;
        return out;
    };
    const std::string plain = readHome(dir / "plain");
    // From longRollout with 4000 totals: input 41500 − 600 cached = 40900, output 4300, cached
    // 600, reasoning 80, total 45800.
    EXPECT_EQ(plain.rfind("40900 4300 600 80 45800 ", 0), 0u) << plain.substr(0, 60);
    EXPECT_EQ(readHome(dir / "zst"), plain);

    // Both there: the plain one is read, also when the window no longer lists it.
    coretest::writeFile(dir / "plain" + name + ".zst", zstdOf(longRollout(now, 4000, 50)));
    EXPECT_EQ(readHome(dir / "plain"), plain);
    // Both times are set one day back, so the plain file falls outside the one-hour window.
    const timeval old[2] = {{std::time(nullptr) - 86400, 0}, {std::time(nullptr) - 86400, 0}};
    ASSERT_EQ(::utimes((dir / "plain" + name).c_str(), old), 0);
    // Nothing is counted: the plain file is out of the window, and its newer compressed twin is
    // still not read in its place.
    EXPECT_EQ(readHome(dir / "plain").substr(0, 9), "0 0 0 0 0");
}

TEST_F(CodexReaderTest, ACompressedRolloutIsReadOnceUnlessItChangesAndADamagedOneIsReported) {
    const std::string zst = dir / ("codex/sessions/2026/01/01/" + std::string(kA) + ".zst");
    const std::string garbage = dir / "codex/sessions/2026/01/01/rollout-garbage.jsonl.zst";
    const std::string whole = zstdOf(longRollout(now, 4000));
    // Half of the compressed bytes, ending inside a frame.
    coretest::writeFile(zst, whole.substr(0, whole.size() / 2));  // cut off: still being written
    // 4096 bytes that are no zstd frame.
    coretest::writeFile(garbage, std::string(4096, 'z'));
    CodexReader reader({dir / "codex"}, "m");
    auto collect = [&] {
        store->begin();
        ReadStats stats = reader.collect(*store, now - 3600 * 1000);
        store->commit();
        return stats;
    };
    ReadStats first = collect();
    // Only the garbage file is an error. The cut-off rollout is not reported.
    ASSERT_EQ(first.errors.size(), 1u);
    EXPECT_EQ(first.errors[0].rfind(garbage + ": ", 0), 0u) << first.errors[0];
    const std::int64_t part = totals(*store, "codex").all;
    // What decompressed before the cut is counted: more than the fixture's 1800, less than the
    // whole 45800.
    EXPECT_GT(part, 1800);  // what came before the cut is read
    EXPECT_LT(part, 45800);

    coretest::writeFile(zst, whole);
    EXPECT_GT(collect().bytes, 0);
    // Exactly 45800: the file is read again from the start, and rows already stored are not added
    // twice.
    EXPECT_EQ(totals(*store, "codex").all, 45800);  // read again from the start, nothing twice
    EXPECT_EQ(collect().bytes, 0);                   // unchanged: not read
    // 10 more totals at 11 each add 110.
    coretest::writeFile(zst, zstdOf(longRollout(now, 4000, 10)));
    collect();
    EXPECT_EQ(totals(*store, "codex").all, 45800 + 110);
    // Still one prompt after three reads of the same rollout.
    EXPECT_EQ(events(*store, "prompt").size(), 1u);
}

// ---- Store ----------------------------------------------------------------------

TEST(StoreTest, RefusesFilesThatAreNotItsOwnAndReopensItsOwn) {
    TempDir dir;
    // 8192 bytes of 'x' are no SQLite database, so opening them throws StoreError.
    coretest::writeFile(dir / "garbage.db", std::string(8192, 'x'));
    EXPECT_THROW(Store(dir / "garbage.db"), StoreError);
    {
        Store s(dir / "events.db");
        s.begin();
        s.addEvent({"claude", "prompt", "k", "s", 1, 0, ""});
        s.commit();
    }
    Store again(dir / "events.db");
    EXPECT_EQ(again.eventCount("claude"), 1);
    // A store written by a newer Core is not touched.
    {
        // Created with the current schema here, then marked version 99 by a plain SQLite
        // connection.
        Store s(dir / "newer.db");
    }
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "newer.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    try {
        Store s(dir / "newer.db");
        FAIL() << "a newer store opened";
    } catch (const StoreError &e) {
        // The error names the cause: the message contains "newer".
        EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos);
    }
}

TEST(StoreTest, AnOlderStoreIsMigratedKeepingItsRows) {
    TempDir dir;
    {
        // The first schema, as an earlier Core left it.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "events.db").c_str(), &db), SQLITE_OK);
        // The first schema, with no `head` column in files, one file row and one event row, marked
        // as user_version 1.
        const char *v1 =
            "CREATE TABLE files(path TEXT PRIMARY KEY, source TEXT NOT NULL, inode INTEGER NOT NULL, offset INTEGER NOT "
            "NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL, corrupt INTEGER NOT NULL DEFAULT 0, state TEXT NOT "
            "NULL DEFAULT '');"
            "CREATE TABLE sessions(id TEXT PRIMARY KEY, source TEXT NOT NULL, parent TEXT NOT NULL DEFAULT '', machine "
            "TEXT NOT NULL DEFAULT '', cwd TEXT NOT NULL DEFAULT '', title TEXT NOT NULL DEFAULT '', file TEXT NOT NULL "
            "DEFAULT '', first_at INTEGER NOT NULL, last_at INTEGER NOT NULL);"
            "CREATE TABLE events(source TEXT NOT NULL, kind TEXT NOT NULL, key TEXT NOT NULL, session TEXT NOT NULL, ts "
            "INTEGER NOT NULL, flag INTEGER NOT NULL DEFAULT 0, detail TEXT NOT NULL DEFAULT '', PRIMARY KEY(source, "
            "kind, key)) WITHOUT ROWID;"
            "CREATE TABLE tokens(source TEXT NOT NULL, key TEXT NOT NULL, session TEXT NOT NULL, ts INTEGER NOT NULL, "
            "model TEXT NOT NULL, input INTEGER NOT NULL, output INTEGER NOT NULL, cache_write INTEGER NOT NULL, "
            "cache_read INTEGER NOT NULL, reasoning INTEGER NOT NULL, stop TEXT NOT NULL DEFAULT '', total INTEGER NOT "
            "NULL, PRIMARY KEY(source, key)) WITHOUT ROWID;"
            "INSERT INTO files VALUES('/x', 'claude', 7, 120, 120, 1, 0, '');"
            "INSERT INTO events VALUES('claude', 'prompt', 'k', 's', 5, 0, '');"
            "PRAGMA user_version=1;";
        ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    Store s(dir / "events.db");
    EXPECT_EQ(s.eventCount("claude"), 1);
    auto f = s.file("/x");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->offset, 120);
    // The migrated row keeps its offset, and the added head column reads as empty.
    EXPECT_EQ(f->head, "");
    s.begin();
    // The new column can be written and read back after migration.
    f->head = "7b22";
    s.putFile(*f);
    s.commit();
    EXPECT_EQ(s.file("/x")->head, "7b22");
}

TEST(StoreTest, RowsWrittenInBulkEndAsRowsWrittenOneByOne) {
    // Repeated keys within a statement, across statements and against an earlier
    // transaction, with larger, smaller and final copies; the one-by-one store decides.
    TempDir dir;
    Store single(dir / "single.db"), bulk(dir / "bulk.db");
    // A fixed seed, so both stores get the same sequence on every run.
    std::uint64_t seed = 7;
    // Advances the 64-bit state and returns its top bits; the comma expression yields seed >> 33.
    auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 33; };
    for (int round = 0; round < 2; ++round) {
        single.begin();
        bulk.begin();
        for (int i = 0; i < 400; ++i) {
            const auto n = static_cast<std::int64_t>(next());
            // Keys repeat, since 400 rows share 150 keys, and each row comes from another session.
            // About one row in three, where (n >> 8) % 3 is 0, is a final copy with end_turn.
            TokenRow t{.source = "claude", .key = "msg_" + std::to_string(n % 150), .session = "s" + std::to_string(i),
                       .ts = i, .model = "m", .input = n % 5, .output = (n >> 4) % 5,
                       .stop = (n >> 8) % 3 ? "" : "end_turn"};
            single.addTokens(t);
            bulk.queueTokens(t);
            // Event keys repeat too: 90 keys over 400 rows, with ts and detail differing per row.
            EventRow e{"claude", "prompt", "u" + std::to_string(n % 90), "s", i, 0, "d" + std::to_string(i)};
            single.addEvent(e);
            bulk.queueEvent(e);
        }
        // flush() reports more than zero for the queued rows.
        EXPECT_GT(bulk.flush(), 0);
        single.commit();
        bulk.commit();
    }
    auto tokens = [](Store &s) {
        std::vector<std::string> out;
        for (auto &t : s.tokensSince(0))
            out.push_back(t.key + " " + t.session + " " + std::to_string(t.total()) + " " + t.stop);
        return out;
    };
    auto events = [](Store &s) {
        std::vector<std::string> out;
        for (auto &e : s.eventsSince(0)) out.push_back(e.key + " " + std::to_string(e.ts) + " " + e.detail);
        return out;
    };
    EXPECT_EQ(tokens(bulk), tokens(single));
    EXPECT_EQ(events(bulk), events(single));

    // A first collect builds the row indexes at its end; a rolled-back one keeps them.
    auto rowIndexes = [&](const std::string &file) {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('events_ts', 'tokens_ts', 'events_session', 'tokens_session')", -1, &st,
                           nullptr);
        const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    };
    EXPECT_EQ(rowIndexes(dir / "bulk.db"), 4);
    {
        Store fresh(dir / "fresh.db");
        fresh.begin();
        fresh.queueEvent({"claude", "prompt", "k", "s", 1, 0, ""});
        fresh.flush();
        fresh.rollback();
    }
    // A first collect that was rolled back still leaves all four indexes.
    EXPECT_EQ(rowIndexes(dir / "fresh.db"), 4);
    // A Core that ended between a first collect's commit and its indexes: the next one builds them.
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "fresh.db").c_str(), &db), SQLITE_OK);
        // Drops two of the four, as if the process had ended before building them.
        sqlite3_exec(db, "DROP INDEX events_session; DROP INDEX tokens_ts;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    EXPECT_EQ(rowIndexes(dir / "fresh.db"), 2);
    // A temporary Store, opened and closed in this statement, builds the two missing indexes.
    Store{dir / "fresh.db"};
    EXPECT_EQ(rowIndexes(dir / "fresh.db"), 4);

    // A rolled-back transaction forgets what it gathered and what it had seen.
    const std::int64_t stored = bulk.eventCount("claude");
    bulk.begin();
    bulk.queueEvent({"claude", "prompt", "gone", "s", 1, 0, ""});
    bulk.rollback();
    EXPECT_EQ(bulk.eventCount("claude"), stored);
    bulk.begin();
    bulk.queueEvent({"claude", "prompt", "gone", "s", 1, 0, ""});
    bulk.commit();
    EXPECT_EQ(bulk.eventCount("claude"), stored + 1);
}

TEST(StoreTest, EveryWriteTellsWhichSessionsItTouchedIncludingOneARowLeft) {
    TempDir dir;
    Store store(dir / "events.db");
    // Every copy has the key msg_1. Only its session and output differ.
    auto response = [](const std::string &session, std::int64_t output) {
        return TokenRow{.source = "claude", .key = "msg_1", .session = session, .ts = 5, .model = "m", .output = output};
    };
    using Sessions = std::unordered_set<std::string>;
    struct Step {
        const char *name;
        std::function<void()> write;
        Sessions touched;
    } steps[] = {
        {"rows written in bulk",
         [&] {
             store.queueEvent({"claude", "prompt", "p1", "a", 1, 0, ""});
             store.queueTokens(response("a", 10));
         },
         {"a"}},
        {"a larger copy of a response, in bulk from another session's file",
         [&] { store.queueTokens(response("b", 20)); }, {"a", "b"}},
        {"an even larger copy, one by one", [&] { store.addTokens(response("c", 30)); }, {"b", "c"}},
        {"a session and a title",
         [&] {
             store.upsertSession({"d", "claude", "", "m-host", "/w", "", "/d.jsonl", 1, 2});
             store.setSessionTitle("e", "Named");
         },
         {"d", "e"}},
    };
    // Each step runs in its own transaction. Its expected set holds no earlier step's sessions, so
    // each take starts a fresh set.
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        store.begin();
        step.write();
        store.commit();
        EXPECT_EQ(store.takeTouchedSessions(), step.touched);
    }
    // The largest copy, output 30, now belongs to session "c".
    EXPECT_EQ(store.tokensSince(0).at(0).session, "c");
}

TEST(StoreTest, ARowTheWriterCannotStoreFailsTheWholeTransaction) {
    TempDir dir;
    {
        // Opened and closed once so the tables exist before the trigger is added.
        Store s(dir / "events.db");  // creates the tables
    }
    {
        // The store refuses one particular row, as a full disk would refuse any.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "events.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.key = 'boom' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    Store s(dir / "events.db");
    s.begin();
    // 2001 rows are queued, with the refused one in the middle.
    for (int i = 0; i < 1000; ++i) s.queueEvent({"claude", "prompt", "k" + std::to_string(i), "s", i, 0, ""});
    s.queueEvent({"claude", "prompt", "boom", "s", 1, 0, ""});
    for (int i = 0; i < 1000; ++i) s.queueEvent({"claude", "prompt", "j" + std::to_string(i), "s", i, 0, ""});
    // Commit fails on the refused row, and a second attempt fails the same way.
    EXPECT_THROW(s.commit(), StoreError);
    EXPECT_THROW(s.commit(), StoreError);  // still refused: it never commits without the lost rows
    s.rollback();
    // After the rollback none of the other 2000 rows are kept.
    EXPECT_EQ(s.eventCount("claude"), 0);
    // The next transaction starts clean.
    s.begin();
    s.queueEvent({"claude", "prompt", "k1", "s", 1, 0, ""});
    s.commit();
    EXPECT_EQ(s.eventCount("claude"), 1);
}

TEST(StoreTest, AnUncommittedCollectLeavesNothingBehind) {
    TempDir dir;
    Store s(dir / "events.db");
    s.begin();
    s.addEvent({"claude", "prompt", "k", "s", 1, 0, ""});
    // A file state in the same transaction is discarded with the event.
    s.putFile({"/x", "claude", 1, 100, 100, 0, 0, "", ""});
    s.rollback();
    EXPECT_EQ(s.eventCount("claude"), 0);
    EXPECT_FALSE(s.file("/x"));
    // A store opened read-only reports it is not writable, and begin() throws.
    Store readOnly(dir / "events.db", Store::Access::readOnly);
    EXPECT_FALSE(readOnly.writable());
    EXPECT_THROW(readOnly.begin(), StoreError);
}

}  // namespace
