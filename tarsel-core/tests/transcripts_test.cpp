// Runs as real transcripts show them: how turns end, what starts one and what does
// not, lines written late or without their line feed, and older Codex rollouts. Each
// case is a small fixture in the real files' shape, read into a real SQLite store.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "TestSupport.hpp"
#include "claude_reader.hpp"
#include "codex_reader.hpp"
#include "landscape.hpp"
#include "model.hpp"
#include "store.hpp"

using namespace tarsel::core;
using coretest::TempDir;

namespace {

constexpr std::int64_t kSec = 1000, kMin = 60 * kSec;

class TranscriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        now = coretest::nowMs();
        project = dir / "claude/projects/-home-u-src-delta";
        store = std::make_unique<Store>(dir / "events.db");
    }
    void install(const std::string &fixture, const std::string &as) {
        coretest::installFixture(fixture, project + "/" + as, now);
    }
    ReadStats collect() {
        store->begin();
        ReadStats stats = claude.collect(*store, now - 3600 * 1000);
        ReadStats cx = codex.collect(*store, now - 3600 * 1000);
        store->commit();
        stats.files += cx.files;
        stats.corrupt += cx.corrupt;
        stats.unread += cx.unread;
        return stats;
    }
    Model model() {
        ModelInput in;
        in.now = now;
        in.host = {"m-host", "host", "laptop", false};
        in.processes.at = now;
        return buildModel(*store, in);
    }
    std::vector<const tarsel::core::Run *> runsOf(const Model &m, const std::string &session) {
        std::vector<const tarsel::core::Run *> out;
        for (const auto &r : m.runs)
            if (r.session == session) out.push_back(&r);
        return out;
    }
    TempDir dir;
    std::int64_t now = 0;
    std::string project;
    std::unique_ptr<Store> store;
    ClaudeReader claude{{dir / "claude"}, "m-host"};  // kept, as the Core keeps them, from collect to collect
    CodexReader codex{{dir / "codex"}, "m-host"};
};

TEST_F(TranscriptTest, ATurnEndsAtItsTurnDurationLineOrElseAtTheNextPrompt) {
    install("claude/sess-ends.jsonl", "sess-ends.jsonl");  // 2.1.39: stop_reason is null throughout
    collect();
    Model m = model();
    auto runs = runsOf(m, "sess-ends");
    ASSERT_EQ(runs.size(), 3u);
    // Ended by its stop hook and turn_duration lines alone: completed at that moment.
    EXPECT_EQ(runs[0]->status, "completed");
    EXPECT_FALSE(runs[0]->inferred);
    EXPECT_EQ(runs[0]->endedAt, now - (29 * kMin + 39 * kSec));
    EXPECT_EQ(runs[0]->waitedMs, 9 * kMin + 39 * kSec);
    // No end line: the next prompt closes it, at its last line (inferred).
    EXPECT_EQ(runs[1]->status, "completed");
    EXPECT_TRUE(runs[1]->inferred);
    EXPECT_EQ(runs[1]->endedAt, now - (19 * kMin + 40 * kSec));
    // The last turn, its agent gone: completed, not idle.
    EXPECT_EQ(runs[2]->status, "completed");
    EXPECT_EQ(runs[2]->durationMs, 2 * kSec);
}

TEST_F(TranscriptTest, SlashCommandsStartRunsButBashModeNotificationsAndPrintingCommandsDoNot) {
    install("claude/sess-kinds.jsonl", "sess-kinds.jsonl");
    EXPECT_EQ(collect().corrupt, 0);
    Model m = model();
    auto runs = runsOf(m, "sess-kinds");
    ASSERT_EQ(runs.size(), 3u);
    // A command at the start of the session is a run of its own, named by it.
    EXPECT_EQ(runs[0]->id, "claude:k-c1");
    EXPECT_EQ(runs[0]->command, "/review");
    EXPECT_EQ(runs[0]->tools, 1);
    EXPECT_NE(runLabel(m, *runs[0]).find("/review"), std::string::npos) << runLabel(m, *runs[0]);
    // Bash mode started nothing; the background task's report continued the run that started it.
    EXPECT_EQ(runs[1]->id, "claude:k-p1");
    EXPECT_EQ(runs[1]->endedAt, now - (34 * kMin + 55 * kSec));
    EXPECT_EQ(runs[1]->command, "");
    // /model printed and /exit answered itself ("No response requested."): no runs, and no
    // work folded into the run before; the command mid-session is a run with its own work.
    EXPECT_EQ(runs[2]->id, "claude:k-c4");
    EXPECT_EQ(runs[2]->command, "/commit");
    EXPECT_EQ(runs[2]->startedAt, now - 25 * kMin);
    EXPECT_EQ(runs[2]->tools, 1);
    EXPECT_EQ(runs[2]->status, "completed");
    EXPECT_EQ(runs[2]->endedAt, now - (24 * kMin + 45 * kSec));
}

TEST_F(TranscriptTest, APlanAcceptedWithClearContextStartsTheNewSessionNotTheOld) {
    install("claude/sess-plan.jsonl", "sess-plan.jsonl");
    install("claude/sess-plan-new.jsonl", "sess-plan-new.jsonl");
    collect();
    Model m = model();
    auto old = runsOf(m, "sess-plan"), fresh = runsOf(m, "sess-plan-new");
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0]->id, "claude:pl-u1");
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0]->id, "claude:pn-u1");
    EXPECT_FALSE(fresh[0]->inferred);
    EXPECT_EQ(fresh[0]->tokens.output, 800);
    EXPECT_EQ(fresh[0]->status, "completed");
}

TEST_F(TranscriptTest, AnInterruptWrittenAfterTheNextPromptStopsTheTurnItAnswers) {
    install("claude/sess-late.jsonl", "sess-late.jsonl");
    collect();
    Model m = model();
    auto runs = runsOf(m, "sess-late");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]->id, "claude:l-u1");
    EXPECT_TRUE(runs[0]->stopped);
    EXPECT_EQ(runs[0]->rejected, 1);
    EXPECT_EQ(runs[1]->id, "claude:l-q1");
    EXPECT_FALSE(runs[1]->stopped);
    EXPECT_EQ(runs[1]->rejected, 0);
    EXPECT_EQ(runs[1]->status, "completed");
}

TEST_F(TranscriptTest, AWarmUpSubagentIsNoRunAndACompactionSubagentWorksForItsParentsProject) {
    install("claude/sess-ends.jsonl", "sess-ends.jsonl");
    install("claude/agent-warm1.jsonl", "agent-warm1.jsonl");
    // The compaction subagent, started in another folder than its session's.
    coretest::writeFile(project + "/sess-ends/subagents/agent-acompact-1.jsonl",
                        coretest::materialize(
                            R"({"parentUuid":null,"isSidechain":true,"cwd":"/tmp/elsewhere","sessionId":"sess-ends","agentId":"acompact-1","type":"user","message":{"role":"user","content":"Your task is to create a detailed summary of the conversation so far"},"uuid":"ac-u1","timestamp":"T-00:25:00"})"
                            "\n"
                            R"({"parentUuid":"ac-u1","isSidechain":true,"cwd":"/tmp/elsewhere","sessionId":"sess-ends","agentId":"acompact-1","message":{"model":"claude-opus-4-6","id":"msg_AC1","role":"assistant","content":[{"type":"text","text":"<summary>"}],"stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":50}},"requestId":"req_AC1","type":"assistant","uuid":"ac-a1","timestamp":"T-00:24:50"})"
                            "\n",
                            now));
    collect();
    Model m = model();
    EXPECT_TRUE(runsOf(m, "sess-ends/warm1").empty());
    EXPECT_EQ(runsOf(m, "sess-ends").size(), 3u);  // the warm-up added nothing to its parent either
    std::int64_t stored = 0;
    for (auto &t : store->tokensSince(0))
        if (t.session == "sess-ends/warm1") stored += t.total();
    EXPECT_GT(stored, 0);  // its tokens were spent, and are kept
    const Session *compaction = m.session("sess-ends/acompact-1");
    ASSERT_TRUE(compaction);
    EXPECT_EQ(compaction->project, "delta");
    EXPECT_EQ(runsOf(m, "sess-ends/acompact-1").size(), 1u);
}

TEST_F(TranscriptTest, AnUnterminatedLastLineIsReadOnceTheFileStopsGrowingAndAPartialOneIsReported) {
    const std::string line1 = coretest::materialize(
        R"({"type":"user","uuid":"t-u1","sessionId":"sess-t","cwd":"/w","timestamp":"T-00:05:00","message":{"content":"go"}})",
        now);
    const std::string line2 = coretest::materialize(
        R"({"type":"assistant","uuid":"t-a1","sessionId":"sess-t","cwd":"/w","timestamp":"T-00:04:00","requestId":"r1","message":{"id":"msg_T1","model":"m","stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":62770}}})",
        now);
    const std::string whole = project + "/sess-t.jsonl", partial = project + "/sess-p.jsonl";
    coretest::writeFile(whole, line1 + "\n" + line2);  // complete, but no final line feed
    std::string other = line2;
    other.replace(other.find("msg_T1"), 6, "msg_T2");
    other.replace(other.find("sess-t"), 6, "sess-p");
    coretest::writeFile(partial, line1 + "\n" + other.substr(0, other.size() - 10));
    auto outputOf = [&](const std::string &session) {
        std::int64_t n = 0;
        for (auto &t : store->tokensSince(0))
            if (t.session == session) n += t.output;
        return n;
    };
    EXPECT_EQ(collect().unread, 0);  // just seen: it may still be being written
    EXPECT_EQ(outputOf("sess-t"), 0);
    ReadStats settled = collect();  // unchanged since: nobody writes it any more
    EXPECT_EQ(outputOf("sess-t"), 62770);
    EXPECT_EQ(store->file(whole)->offset, store->file(whole)->size);
    EXPECT_EQ(settled.unread, 1);  // the partial one, reported once
    EXPECT_EQ(settled.corrupt, 0);
    EXPECT_EQ(collect().unread, 0);
    EXPECT_LT(store->file(partial)->offset, store->file(partial)->size);

    // Written on after all: nothing is read twice, and the rest is read.
    coretest::appendFile(whole, "\n" + line1.substr(0, line1.size() - 1) + R"(,"uuid":"t-u2"})" "\n");
    coretest::appendFile(partial, other.substr(other.size() - 10) + "\n");
    EXPECT_EQ(collect().corrupt, 0);
    EXPECT_EQ(outputOf("sess-t"), 62770);
    EXPECT_EQ(outputOf("sess-p"), 62770);
}

TEST_F(TranscriptTest, TwoRecordsOnOneLineAreBothReadAndATrailOfGarbageIsCounted) {
    const std::string a = coretest::materialize(
        R"({"type":"user","uuid":"two-u1","sessionId":"sess-two","cwd":"/w","timestamp":"T-00:05:00","message":{"content":"go"}})",
        now);
    const std::string b = coretest::materialize(
        R"({"type":"assistant","uuid":"two-a1","sessionId":"sess-two","cwd":"/w","timestamp":"T-00:04:00","requestId":"r2","message":{"id":"msg_2","model":"m","stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":7}}})",
        now);
    const std::string c = coretest::materialize(
        R"({"type":"user","uuid":"two-u2","sessionId":"sess-two","cwd":"/w","timestamp":"T-00:03:00","message":{"content":"again"}})",
        now);
    coretest::writeFile(project + "/sess-two.jsonl",
                        a + b + "\n" + R"({"type":"summary","summary":"x","leafUuid":"two-a1"})" + c + "\n" + c + " garbage\n");
    const std::string rollout = dir / "codex/sessions/2026/01/01/rollout-2026-01-01T10-00-00-0199cccc-0000-7000-8000-000000000003.jsonl";
    coretest::writeFile(rollout, coretest::materialize(
        R"({"timestamp":"T-00:05:00","type":"session_meta","payload":{"id":"cx-two","cwd":"/w"}})"
        R"({"timestamp":"T-00:04:59","type":"event_msg","payload":{"type":"task_started","turn_id":"tt1"}})" "\n"
        R"({"payload":{"type":"task_complete","turn_id":"tt1"},"type":"event_msg","timestamp":"T-00:04:00"})"
        R"({"timestamp":"T-00:03:59","type":"event_msg","payload":{"type":"task_started","turn_id":"tt2"}})" "\n", now));
    ReadStats stats = collect();
    EXPECT_EQ(stats.corrupt, 1);  // the garbage after the last record
    std::map<std::string, int> kinds;
    for (auto &e : store->eventsSince(0)) ++kinds[e.session + " " + e.kind];
    EXPECT_EQ(kinds["sess-two prompt"], 2);
    EXPECT_EQ(kinds["cx-two prompt"], 2);
    EXPECT_EQ(kinds["cx-two end"], 1);
    std::int64_t output = 0;
    for (auto &t : store->tokensSince(0)) output += t.output;
    EXPECT_EQ(output, 7);
}

TEST_F(TranscriptTest, ACodex0770RolloutHasATurnPerPromptAndCountsFailedCommandsAndSearches) {
    coretest::installFixture("codex/rollout-0770.jsonl",
                             dir / "codex/sessions/2025/12/29/rollout-2025-12-29T08-40-24-019b690d-1904-7093-9682-4347b79c821e.jsonl",
                             now);
    collect();
    Model m = model();
    auto runs = runsOf(m, "019b690d-1904-7093-9682-4347b79c821e");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]->tools, 1);
    EXPECT_EQ(runs[0]->toolErrors, 1);  // "Exit code: 1"
    EXPECT_EQ(runs[0]->status, "completed");
    EXPECT_EQ(runs[0]->endedAt, now - (29 * kMin + 39 * kSec));  // its last line, the next prompt closing it
    EXPECT_EQ(runs[1]->tools, 2);       // the web search and the command
    EXPECT_EQ(runs[1]->toolErrors, 0);
    EXPECT_EQ(runs[1]->startedAt, now - 20 * kMin);
    EXPECT_NE(runs[1]->status, "waiting");  // a search waits on no one
    EXPECT_EQ(runs[0]->model, "gpt-5.2-codex");
}

}  // namespace
