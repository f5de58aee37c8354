// The readings as a user reaches them, with the real app and the bundled Core on its
// demonstration day, under an Xvfb server of the test's own.
#include <gtest/gtest.h>

#include <QProcess>
#include <QImage>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "support/Desktop.hpp"

using namespace tarsel::testing;
using namespace std::chrono_literals;

namespace {

std::string clipboard(const std::string &display) {
    QProcess reader;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("QT_QPA_PLATFORM", "xcb");
    reader.setProcessEnvironment(env);
    reader.start(QString(TARSEL_CLIPBOARD_READER), {});
    reader.waitForFinished(10000);
    return reader.readAllStandardOutput().toStdString();
}

}  // namespace

TEST(ReadingsEndToEnd, ATodayFigureIsReadAndCopiedAsTextWithPrivacyApplied) {
    Xvfb x;
    TempHome home;
    auto env = home.environment(x.display());
    env["TARSEL_CORE_DEMO"] = "1";
    AppRun app({"--select-today", "by-model", "--press", "Copy as Text", "--privacy"}, env);
    ASSERT_TRUE(app.waitForOutput("Tarsel: pressed Copy as Text", 60s)) << app.output();
    const std::string text = clipboard(x.display());
    EXPECT_NE(text.find("MODEL"), std::string::npos) << text;
    // The demonstration's machines and projects never reach the clipboard under privacy.
    for (const char *name : {"studio", "build-server", "travel-laptop", "atlas-api", "billing"})
        EXPECT_EQ(text.find(name), std::string::npos) << name << " in " << text;
    EXPECT_EQ(app.output().find("no such"), std::string::npos) << app.output();
}

TEST(ReadingsEndToEnd, TheLogAndAComparisonOverSevenDaysAreShown) {
    Xvfb x;
    TempHome home;
    auto env = home.environment(x.display());
    env["TARSEL_CORE_DEMO"] = "1";
    env["TARSEL_LOG"] = home.log.string();
    std::ofstream(home.log).flush();
    const auto out = home.root / "log.png";
    AppRun app({"--view", "log", "--inspector", "--reading", "compare/last-7d", "--capture", out.string(),
                "--capture-delay", "6", "--quit-after-capture"},
               env);
    ASSERT_TRUE(app.waitForExit(60s)) << app.output();
    EXPECT_EQ(app.exitStatus()->status, 0);
    EXPECT_NE(app.output().find("Tarsel: captured"), std::string::npos) << app.output();
    const std::string log = readText(home.log);
    EXPECT_EQ(log.find("inspector: reading"), std::string::npos) << log;  // no reading failed
    EXPECT_EQ(log.find("serves no Activity readings"), std::string::npos) << log;
    EXPECT_FALSE(QImage(QString::fromStdString(out.string())).isNull());
}

TEST(ReadingsEndToEnd, ASelectionKeepsItsPlaceWhenTheInspectorCloses) {
    Xvfb x;
    TempHome home;
    AppRun app({"--fixture", "--select", "run-001", "--toggle-inspector"}, home.environment(x.display()));
    ASSERT_TRUE(app.waitForOutput("Tarsel: keep · view ", 30s)) << app.output();
    std::smatch m;
    const std::string output = app.output();
    const std::regex keep(R"(keep · view (\d+) → (\d+) pt wide · selection at \(([-\d.]+), ([-\d.]+)\) → \(([-\d.]+), ([-\d.]+)\))");
    ASSERT_TRUE(std::regex_search(output, m, keep)) << output;
    // The selection opened the inspector (the FIELD narrowed); closing it widened the FIELD
    // again with the selected run where it was.
    EXPECT_LT(std::stod(m[1]), std::stod(m[2]));
    EXPECT_NEAR(std::stod(m[3]), std::stod(m[5]), 1.5);
    EXPECT_NEAR(std::stod(m[4]), std::stod(m[6]), 1.5);
}

TEST(ReadingsEndToEnd, ACoreWithoutActivityReadingsIsToldOnceAndTheInspectorShowsTheSources) {
    TempHome home;
    // A Core from before the readings: everything but "/api/activity", which answers 404.
    FakeCore core(home.root / "core.json",
                  R"({"mode": "ready", "landscape": ")" + bundleProgram("Resources/busy-day.landscape.json") +
                      R"(", "sources": [{"id": "claude-code", "presence": "observing", "consecutiveFailures": 0}]})");
    Xvfb x;
    auto env = home.environment(x.display());
    env["TARSEL_LOG"] = home.log.string();
    std::ofstream(home.log).flush();
    // The inspector opens on TODAY's reading; the comparison asked for after it finds the
    // sources shown and asks nothing more.
    AppRun app({"--core-url", core.url(), "--view", "today", "--inspector", "--reading", "compare/today"}, env);
    const std::string line = "inspector: this Core serves no Activity readings; showing the sources";
    ASSERT_TRUE(waitForFileText(home.log, line, 60s)) << app.output() << readText(home.log);
    std::this_thread::sleep_for(4s);
    const std::string log = readText(home.log);
    EXPECT_EQ(log.find(line), log.rfind(line)) << "said once: " << log;
}
