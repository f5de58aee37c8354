// The service behind the endpoints, in process: what a refusing store and absent
// agents look like in the answers.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.hpp"
#include "core_service.hpp"
#include "records/Records.hpp"

using namespace tarsel::core;
using coretest::TempDir;

namespace {

CoreConfig configFor(const TempDir &dir) {
    CoreConfig c;
    c.storePath = dir / "events.db";
    c.claudeRoots = {dir / "claude"};
    c.codexHomes = {dir / "codex"};
    c.host = {"m-host", "host", "desktop", false};
    return c;
}

TEST(CoreServiceTest, AStoreThatRefusesWritesAnswers503AndReportsTheFault) {
    TempDir dir;
    { Store create(dir / "events.db"); }
    CoreService service(configFor(dir), std::make_unique<Store>(dir / "events.db", Store::Access::readOnly));
    service.refresh();
    Answer a = service.collect(0, coretest::nowMs());
    EXPECT_EQ(a.status, 503);
    auto refusal = tarsel::decodeBody<tarsel::RefusalBody>(a.body);
    ASSERT_TRUE(refusal.error);
    EXPECT_NE(refusal.error->find("read-only"), std::string::npos);
    auto health = tarsel::decodeBody<tarsel::CoreHealth>(service.health().body);
    ASSERT_TRUE(health.health.fault);
    EXPECT_FALSE(health.health.store.ok);
    EXPECT_FALSE(health.health.ok);
    // Readings still answer from what the store holds.
    EXPECT_EQ(service.today().status, 200);
    EXPECT_EQ(service.landscape().status, 200);
}

TEST(CoreServiceTest, SourcesSayWhetherEachAgentIsHereAndHasData) {
    TempDir dir;
    std::filesystem::create_directories(dir / "claude/projects");  // installed, nothing written yet
    CoreService service(configFor(dir), std::make_unique<Store>(dir / "events.db"));
    service.refresh();
    auto before = tarsel::decodeBody<tarsel::CoreHealth>(service.health().body);
    ASSERT_TRUE(before.health.sources);
    EXPECT_EQ(before.health.sources->reported, 0);
    ASSERT_EQ(service.collect(0, coretest::nowMs()).status, 200);
    auto body = tarsel::decodeBody<tarsel::SourcesBody>(service.sources().body);
    std::map<std::string, std::string> presence;
    for (auto &s : body.sources) presence[s.id] = s.presence;
    EXPECT_EQ(presence["claude"], "installed-no-data");
    EXPECT_EQ(presence["codex"], "absent");
    EXPECT_EQ(presence["processes"], "observing");
    auto health = tarsel::decodeBody<tarsel::CoreHealth>(service.health().body);
    EXPECT_TRUE(health.health.ok);
    EXPECT_EQ(health.health.sources->reported, health.health.sources->total);
    EXPECT_TRUE(health.health.os.running);
    EXPECT_TRUE(health.health.os.lastSampleAt);
}

TEST(CoreServiceTest, AnUnreadableProcessTableIsReportedThroughTheSampler) {
    TempDir dir;
    auto config = configFor(dir);
    config.procRoot = dir / "no-proc";
    CoreService service(config, std::make_unique<Store>(dir / "events.db"));
    service.refresh();
    ASSERT_EQ(service.collect(0, coretest::nowMs()).status, 200);
    auto h = tarsel::decodeBody<tarsel::CoreHealth>(service.health().body).health;
    ASSERT_TRUE(h.os.lastError);
    EXPECT_TRUE(h.failingSources.empty());  // the app adds PROCESSES itself from os.lastError
    ASSERT_TRUE(h.failing);
    EXPECT_EQ(h.failing->at("processes").rounds, 1);
    EXPECT_FALSE(h.ok);
}

}  // namespace
