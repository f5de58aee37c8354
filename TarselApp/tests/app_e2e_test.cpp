// The real app with the real Core from the bundle, under an Xvfb server of the test's
// own, in a temporary home: live mode through a run starting, a Core killed and
// restarted and a quit; the fixture captured and compared with the command-line
// renderer; the glyph export.
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "support/Desktop.hpp"

using namespace tarsel::testing;
using namespace std::chrono_literals;

namespace {

std::string iso(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = ms / 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buffer) + "." + std::to_string(1000 + ms % 1000).substr(1) + "Z";
}

std::string userLine(const std::string &uuid, const std::string &parent, const std::string &text,
                     std::chrono::system_clock::time_point at) {
    return R"({"parentUuid":)" + (parent.empty() ? std::string("null") : "\"" + parent + "\"") +
           R"(,"isSidechain":false,"userType":"external","cwd":"/tmp/e2e-project","sessionId":"e2e","version":"2.1.0","type":"user","message":{"role":"user","content":")" +
           text + R"("},"uuid":")" + uuid + R"(","timestamp":")" + iso(at) + "\"}\n";
}

std::string assistantLine(const std::string &uuid, const std::string &parent, std::chrono::system_clock::time_point at) {
    return R"({"parentUuid":")" + parent +
           R"(","isSidechain":false,"userType":"external","cwd":"/tmp/e2e-project","sessionId":"e2e","version":"2.1.0","message":{"id":"msg_)" +
           uuid +
           R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"Done."}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":5}},"type":"assistant","uuid":")" +
           uuid + R"(","timestamp":")" + iso(at) + "\"}\n";
}

// The pid of the Core the app launched last, from the shared log.
std::optional<int> lastLaunchedCore(const std::filesystem::path &log) {
    const std::string text = readText(log);
    std::regex launched("launched Core pid ([0-9]+)");
    std::optional<int> pid;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), launched); it != std::sregex_iterator(); ++it)
        pid = std::stoi((*it)[1]);
    return pid;
}

bool processAlive(int pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(AppEndToEnd, LiveModeFollowsTheAgentsTheCoreAndTheQuit) {
    Xvfb x;
    TempHome home;
    const auto project = home.root / ".claude" / "projects" / "-tmp-e2e-project";
    std::filesystem::create_directories(project);
    const auto session = project / "e2e.jsonl";
    const auto now = std::chrono::system_clock::now();
    {
        std::ofstream out(session);
        out << userLine("u1", "", "Tidy the readme", now - 3min) << assistantLine("a1", "u1", now - 170s);
    }
    std::ofstream(home.log).flush();  // the app's own lines go only to a log that exists
    auto env = home.environment(x.display());
    env["TARSEL_LOG"] = home.log.string();

    AppRun app({}, env);
    ASSERT_TRUE(waitForFileText(home.log, "health LIVE · FIELD — LIVE · QUIET", 60s)) << readText(home.log);
    EXPECT_TRUE(app.waitForOutput("Tarsel: Core ready in ", 10s)) << app.output();

    // A new prompt starts a run: within one collection round the headline says so.
    {
        std::ofstream out(session, std::ios::app);
        out << userLine("u2", "a1", "Now the changelog", std::chrono::system_clock::now());
    }
    ASSERT_TRUE(waitForFileText(home.log, "health LIVE · FIELD — LIVE — ", 15s)) << readText(home.log);

    // The Core killed outright is seen, started again, and the app reads live again.
    const auto first = lastLaunchedCore(home.log);
    ASSERT_TRUE(first);
    ::kill(*first, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<int> second;
    while (std::chrono::steady_clock::now() < deadline) {
        second = lastLaunchedCore(home.log);
        if (second && *second != *first) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(second && *second != *first) << readText(home.log);
    const auto relaunched = readText(home.log).find("launched Core pid " + std::to_string(*second));
    EXPECT_TRUE([&] {
        for (int i = 0; i < 600; ++i) {
            if (readText(home.log).find("health LIVE", relaunched) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }()) << readText(home.log);

    // Quitting stops the Core and leaves no discovery file.
    app.signal(SIGTERM);
    ASSERT_TRUE(app.waitForExit(20s));
    EXPECT_EQ(app.exitStatus()->status, 0);
    EXPECT_FALSE(processAlive(*second));
    EXPECT_FALSE(std::filesystem::exists(home.root / ".tarsel" / "events.db.core.json"));
}

TEST(AppEndToEnd, TheFixtureCaptureShowsTheBusyDayAsTheRendererDrawsIt) {
    Xvfb x;
    TempHome home;
    const auto out = home.root / "window.png";
    AppRun app({"--fixture", "--window", "1000x640", "--capture", out.string(), "--capture-delay", "3",
                "--quit-after-capture"},
               home.environment(x.display()));
    ASSERT_TRUE(app.waitForExit(60s)) << app.output();
    EXPECT_EQ(app.exitStatus()->status, 0) << app.output();
    EXPECT_NE(app.output().find("Tarsel: captured " + out.string()), std::string::npos) << app.output();
    QImage window(QString::fromStdString(out.string()));
    ASSERT_FALSE(window.isNull());
    ASSERT_EQ(window.width(), 1000);

    // The FIELD fills the window below the menu bar.
    const int fieldHeight = 640, top = window.height() - fieldHeight;
    ASSERT_GE(top, 0);
    const auto reference = home.root / "reference.png";
    QProcess render;
    render.start(QString::fromStdString(bundleProgram("bin/field-render")),
                 {QString(TARSEL_BUNDLE) + "/Resources/busy-day.landscape.json", QString::fromStdString(reference.string()),
                  "--size", "1000x640", "--frames", "30"});
    ASSERT_TRUE(render.waitForFinished(60000));
    QImage expected(QString::fromStdString(reference.string()));
    ASSERT_EQ(expected.size(), QSize(1000, 640));

    // Mean colour per 50-point tile, away from the corners the vignette darkens and the
    // corners the words and the readout cover.
    int compared = 0, differing = 0;
    for (int ty = 0; ty < fieldHeight / 50; ++ty) {
        for (int tx = 0; tx < 1000 / 50; ++tx) {
            const double cx = (tx * 50 + 25) / 1000.0 - 0.44, cy = (ty * 50 + 25) / 640.0 - 0.56;
            if ((cx / 0.96) * (cx / 0.96) + (cy / 0.82) * (cy / 0.82) > 0.42 * 0.42) continue;
            double a = 0, b = 0;
            for (int y = ty * 50; y < ty * 50 + 50; ++y)
                for (int x = tx * 50; x < tx * 50 + 50; ++x) {
                    a += qGray(window.pixel(x, y + top));
                    b += qGray(expected.pixel(x, y));
                }
            ++compared;
            if (std::abs(a - b) / 2500 > 12) ++differing;
        }
    }
    ASSERT_GT(compared, 20);
    // Labels and the drifting disturbances make a few tiles differ; the landscape is the same.
    EXPECT_LE(differing, compared / 5) << differing << " of " << compared;
}

TEST(AppEndToEnd, GlyphExportWritesTheSixSamples) {
    TempHome home;
    auto env = home.environment("");
    env["QT_QPA_PLATFORM"] = "offscreen";
    const auto dir = home.root / "glyphs" / "deep";
    AppRun app({"--export-glyphs", dir.string()}, env);
    ASSERT_TRUE(app.waitForExit(30s));
    EXPECT_EQ(app.exitStatus()->status, 0);
    for (const char *name : {"glyphs-light.png", "glyphs-dark.png"}) {
        QImage image(QString::fromStdString((dir / name).string()));
        EXPECT_EQ(image.size(), QSize(1728, 288)) << name;
    }
    for (const char *name : {"menu-live-light.png", "menu-live-dark.png", "menu-source-light.png", "menu-source-dark.png"}) {
        QImage image(QString::fromStdString((dir / name).string()));
        EXPECT_EQ(image.size(), QSize(600, 88)) << name;
    }
}
