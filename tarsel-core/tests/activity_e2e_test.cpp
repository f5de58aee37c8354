// The real Core program: "/api/activity" over HTTP, the background backfill of the past
// days on a fresh store, and the command line that asks the running Core.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "TestSupport.hpp"
#include "records/Records.hpp"

using namespace coretest;
using nlohmann::json;

namespace {

struct Ran {
    int status = -1;
    std::string out;
};

// The Core's command line as a person runs it, its standard error with its output.
Ran run(const std::string &args) {
    Ran r;
    FILE *p = ::popen((std::string(TARSEL_CORE_BIN) + " " + args + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

tarsel::ActivityReading reading(const std::string &url, const std::string &query) {
    auto r = get(url, "/api/activity?" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    return tarsel::decodeBody<tarsel::ActivityReading>(r.body);
}

std::string observed(const tarsel::ActivityReading &a, const std::string &k) {
    for (auto &row : a.observation)
        if (row.k == k) return row.v;
    return "";
}

TEST(ActivityE2E, ABackfillReadsThePastDaysAndTheCommandLineAsksTheRunningCore) {
    TempDir dir;
    const std::string home = dir / "home", store = home + "/.tarsel/events.db";
    const std::string project = home + "/.claude/projects/-home-u-src-alpha";
    const std::int64_t now = nowMs();
    installFixture("claude/sess-a.jsonl", project + "/sess-a.jsonl", now);
    // A session four days old, in a file last written then: a collect of today never lists it.
    const std::string old = project + "/sess-old.jsonl";
    writeFile(old, materialize(
                       R"({"cwd":"/home/u/src/alpha","sessionId":"sess-old","type":"user","message":{"role":"user","content":"Old work"},"uuid":"o-u1","timestamp":"T-99:00:00"})"
                       "\n"
                       R"({"cwd":"/home/u/src/alpha","sessionId":"sess-old","message":{"id":"msg_O1","model":"claude-opus-4-1","stop_reason":"end_turn","usage":{"input_tokens":100,"output_tokens":700}},"requestId":"req_O1","type":"assistant","uuid":"o-a1","timestamp":"T-98:59:00"})"
                       "\n",
                       now));
    const time_t fourDaysAgo = static_cast<time_t>((now - 99LL * 3600 * 1000) / 1000);
    utimbuf times{fourDaysAgo, fourDaysAgo};
    ASSERT_EQ(::utime(old.c_str(), &times), 0);

    // Without a Core the command line says so and fails.
    auto none = run("--reading summary/today --store " + store);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("no Core is running for the store " + store), std::string::npos) << none.out;

    CoreProcess core(home, {"--desktop", "--store", store});
    auto line = core.firstLine();
    ASSERT_TRUE(line);
    const std::string url = json::parse(*line)["url"];
    const std::int64_t midnight = now - now % (24 * 3600 * 1000);  // the Core runs in UTC here
    ASSERT_EQ(get(url, "/api/collect?from=" + std::to_string(midnight) + "&to=" + std::to_string(now)).status, 200);

    // Before the first landscape only today is collected: the week is partial and says from when.
    auto week = reading(url, "query=summary&scope=last-7d");
    EXPECT_TRUE(week.partial);
    ASSERT_FALSE(week.reasons.empty());
    EXPECT_NE(week.reasons[0].v.find("The store holds the logs only from"), std::string::npos);
    EXPECT_FALSE(reading(url, "query=summary&scope=today").partial);

    // The first landscape starts the backfill; the old session arrives and the week is whole.
    ASSERT_EQ(get(url, "/api/landscape?window=live").status, 200);
    bool whole = false;
    for (int i = 0; i < 200 && !whole; ++i) {
        week = reading(url, "query=summary&scope=last-7d");
        whole = !week.partial;
        if (!whole) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(whole) << (week.reasons.empty() ? "" : week.reasons[0].v);
    // The week holds today and the old session's 800 tokens.
    auto tokens = [](const tarsel::ActivityReading &a) {
        std::string v = observed(a, "TOKENS");
        std::erase(v, ',');
        return std::stoll(v);
    };
    EXPECT_EQ(tokens(week), tokens(reading(url, "query=summary&scope=today")) + 800) << week.text;
    // A live collect goes on meanwhile and after.
    EXPECT_EQ(get(url, "/api/collect?from=" + std::to_string(now) + "&to=" + std::to_string(nowMs())).status, 200);

    // Malformed requests get 400 with a JSON error; the app's view item is accepted.
    for (const char *bad : {"", "?", "?query=summary", "?query=summary&scope=today&scope=today", "?query=summary&scope=weekly",
                            "?query=guess&scope=today", "?query=summary&scope=today&focus=", "?query=summary&scope=today&=x",
                            "?query=breakdown&scope=today&by=colour", "?query=summary&scope=today&view=old"}) {
        auto r = get(url, std::string("/api/activity") + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("error")) << bad << r.body;
    }
    EXPECT_EQ(get(url, "/api/activity?query=summary&scope=today&view=live").status, 200);
    EXPECT_EQ(get(url, "/api/activity?query=summary&scope=today&focus=model%3Anobody").status, 200);

    // The command line prints the reading's text, as the reading names it.
    auto today = reading(url, "query=breakdown&scope=today&by=model");
    auto printed = run("--reading breakdown/today//model --store " + store);
    EXPECT_EQ(printed.status, 0) << printed.out;
    EXPECT_EQ(printed.out, today.text);
    EXPECT_EQ(today.command, "tarsel-core --reading breakdown/today//model");  // the default store of this home
    auto asJson = run("--reading summary/last-7d --json --store " + store);
    EXPECT_EQ(tarsel::decodeBody<tarsel::ActivityReading>(asJson.out).request.scope, tarsel::ReadingRequest::Scope::last7d);
    auto todayText = run("--today --store " + store);
    EXPECT_EQ(todayText.status, 0);
    EXPECT_NE(todayText.out.find("WAITING ON YOU"), std::string::npos);
    auto log = run("--log --json --store " + store);
    EXPECT_EQ(log.status, 0);
    EXPECT_FALSE(tarsel::decodeBody<tarsel::LogReading>(log.out).rows.empty());
    EXPECT_EQ(run("--reading summary/someday --store " + store).status, 2);

    // The browser's pages: the day at a glance and a reading, every text escaped.
    auto page = get(url, "/", false);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<svg"), std::string::npos);
    EXPECT_NE(page.body.find("id=\"log\""), std::string::npos);
    EXPECT_EQ(page.body.find("src=\"http"), std::string::npos);
    EXPECT_EQ(get(url, "/reading?query=summary&scope=today&focus=%3Cscript%3E", false).body.find("<script>"),
              std::string::npos);
    EXPECT_EQ(get(url, "/reading?query=nope&scope=today", false).status, 400);

    core.closeStdin();
    EXPECT_EQ(core.wait(10000), std::optional<int>(0));
    auto after = run("--today --store " + store);
    EXPECT_EQ(after.status, 1);
    EXPECT_NE(after.out.find("tarsel-core: "), std::string::npos);
}

}  // namespace
