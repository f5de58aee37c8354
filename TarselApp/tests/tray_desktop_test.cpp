// The bundled app on a real desktop of the test's own: its icon in a tray host under
// Xvfb (shown, clicked, its menu opened), and its notices on a session bus of the
// test's own with a notification service that records what it is asked to show.
// Screens are written to TARSEL_TEST_SHOTS when that folder is given.
#include <gtest/gtest.h>

#include <QImage>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/Desktop.hpp"
#include "support/NotificationService.hpp"

using namespace tarsel;
using namespace tarsel::testing;
using namespace std::chrono_literals;

namespace {

void keep(const QImage &image, const char *name) {
    if (const char *dir = std::getenv("TARSEL_TEST_SHOTS")) image.save(QString(dir) + "/" + name);
}

// The glyph's light ink on the tray host's dark panel, as the box around it.
QRect glyphIn(const QImage &screen, const QRect &area) {
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(screen.pixel(x, y)) > 150) box |= QRect(x, y, 1, 1);
    return box;
}

int differing(const QImage &a, const QImage &b, const QRect &area) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) ++n;
    return n;
}

std::map<std::string, std::string> displayOnly(const std::string &display) {
    std::map<std::string, std::string> env;
    env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    env["DISPLAY"] = display;
    return env;
}

bool windowShown(const std::string &display) {
    return runTool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Tarsel$"}, displayOnly(display), 5s);
}

bool xdotool(const std::string &display, const std::vector<std::string> &arguments) {
    return runTool("/usr/bin/xdotool", arguments, displayOnly(display), 5s);
}

// Waits while the test's own service answers: the event loop runs meanwhile.
bool spinForFileText(const std::filesystem::path &path, const std::string &text, std::chrono::duration<double> within,
                     size_t from = 0) {
    return spinUntil([&] { return readText(path).find(text, from) != std::string::npos; }, within);
}

std::optional<int> launchedCore(const std::filesystem::path &log) {
    const std::string text = readText(log);
    std::smatch m;
    if (std::regex_search(text, m, std::regex("launched Core pid ([0-9]+)"))) return std::stoi(m[1]);
    return std::nullopt;
}

// Ends the app as a session's end does; its own quit is the app's tests' business.
// Its Core, if any, ends once the app's end closes its standard input.
void end(AppRun &app) {
    app.signal(SIGTERM);
    if (!app.waitForExit(5s)) app.signal(SIGKILL);
    ASSERT_TRUE(app.waitForExit(10s));
}

bool gone(int pid) {
    return spinUntil([pid] { return ::kill(pid, 0) != 0; }, 10s);
}

void presetNotifications(const TempHome &home, bool on) {
    std::filesystem::create_directories(home.root / ".config" / "Tarsel");
    std::ofstream(home.root / ".config" / "Tarsel" / "Tarsel.conf")
        << "[General]\nnotifications=" << (on ? "true" : "false") << "\n";
}

}  // namespace

TEST(TrayDesktop, TheIconShowsTheGlyphAClickShowsTheWindowAndItsMenuOpens) {
    TempHome home;
    const auto frames = home.root / "frames";
    std::filesystem::create_directories(frames);
    Xvfb x(frames);
    TrayHost tray(x.display());
    AppRun app({"--fixture", "--window", "800x500", "--close"}, home.environment(x.display()));

    // The tray host spans the top right corner; the icon is inside it.
    const QRect trayArea(1600 - tray.size() * 3, 0, tray.size() * 3, tray.size());
    QImage screen;
    QRect glyph;
    ASSERT_TRUE(spinUntil(
        [&] {
            screen = x.screen();
            glyph = screen.isNull() ? QRect() : glyphIn(screen, trayArea);
            return glyph.width() >= 8 && glyph.height() >= 4;
        },
        30s))
        << app.output();
    EXPECT_LE(glyph.width(), 24);
    keep(screen, "tray-icon.png");

    // The scripted run closes the window; a click on the icon brings it back.
    ASSERT_TRUE(spinUntil([&] { return !windowShown(x.display()); }, 20s)) << app.output();
    const QPoint icon = glyph.center();
    ASSERT_TRUE(xdotool(x.display(), {"mousemove", std::to_string(icon.x()), std::to_string(icon.y()), "click", "1"}));
    EXPECT_TRUE(spinUntil([&] { return windowShown(x.display()); }, 10s)) << app.output();

    // The other button opens the menu beside the icon: header, lines and commands.
    const QRect menuArea(1600 - 420, tray.size(), 420, 400);
    const QImage before = x.screen();
    ASSERT_TRUE(xdotool(x.display(), {"mousemove", std::to_string(icon.x()), std::to_string(icon.y()), "click", "3"}));
    QImage opened;
    EXPECT_TRUE(spinUntil(
        [&] {
            opened = x.screen();
            return differing(before, opened, menuArea) > 200 * 150;
        },
        10s))
        << app.output();
    keep(opened, "tray-menu.png");
    xdotool(x.display(), {"key", "Escape"});
    end(app);
}

TEST(TrayNotices, AStoppedCoreIsAnnouncedOnceAfterThePolicysDelay) {
    SessionBus bus;
    NotificationService service(bus.address());
    ASSERT_TRUE(service.registered());
    Xvfb x;
    TempHome home;
    presetNotifications(home, true);
    std::ofstream(home.log).flush();
    auto env = home.environment(x.display());
    env["TARSEL_LOG"] = home.log.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    // Any "--" argument makes the run scripted: no question, the stored answer holds.
    AppRun app({"--window", "800x500"}, env);

    ASSERT_TRUE(spinForFileText(home.log, "health LIVE", 60s)) << readText(home.log);
    const auto core = launchedCore(home.log);
    ASSERT_TRUE(core);
    ASSERT_EQ(::kill(*core, SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();

    ASSERT_TRUE(spinUntil([&] { return !service.calls().empty(); }, 30s)) << readText(home.log);
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    const auto call = service.calls()[0];
    EXPECT_EQ(call.summary, "FIELD unavailable — core not answering");
    // The body is the reading's detail: why the Core counts as not answering.
    EXPECT_TRUE(call.body.startsWith("The Core has not answered") || call.body.startsWith("The last "))
        << call.body.toStdString();
    EXPECT_EQ(call.hints.value("suppress-sound"), QVariant(true));
    // The Core error must have lasted the policy's two seconds.
    EXPECT_GE(after, 2.0);
    spinUntil([] { return false; }, 5s);
    EXPECT_EQ(service.calls().size(), 1u);
    EXPECT_TRUE(spinForFileText(home.log,
                                "notified · FIELD unavailable — core not answering — " + call.body.toStdString() + "\n",
                                5s))
        << readText(home.log);

    ::kill(*core, SIGCONT);
    end(app);
    EXPECT_TRUE(gone(*core));
}

TEST(TrayNotices, ASourceFailingForOverTenMinutesIsAnnouncedOnce) {
    SessionBus bus;
    NotificationService service(bus.address());
    ASSERT_TRUE(service.registered());
    TempHome home;

    // A Core of the test's own, one source failing since 601 s ago.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                           (std::chrono::system_clock::now() - 601s).time_since_epoch())
                           .count();
    std::ostringstream script;
    script << R"({"mode": "ready", "landscape": ")" << bundleProgram("Resources/busy-day.landscape.json")
           << R"(", "observation": {"failingSources": ["claude-code"], "errors": {"claude-code": "unreadable"},
                 "failing": {"claude-code": {"since": )"
           << since << R"(, "rounds": 3}}}})";
    FakeCore fake(home.root / "core.json", script.str());
    const std::string url = fake.url();

    Xvfb x;
    presetNotifications(home, true);
    std::ofstream(home.log).flush();
    auto env = home.environment(x.display());
    env["TARSEL_LOG"] = home.log.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    AppRun app({"--core-url", url}, env);

    ASSERT_TRUE(spinUntil([&] { return !service.calls().empty(); }, 30s)) << readText(home.log);
    spinForFileText(home.log, "health SOURCE ERROR", 10s);
    spinUntil([] { return false; }, 4s);
    ASSERT_EQ(service.calls().size(), 1u);
    const auto call = service.calls()[0];
    EXPECT_EQ(call.summary, "Source failing — claude-code");
    EXPECT_TRUE(std::regex_match(call.body.toStdString(),
                                 std::regex("Unreadable for 3 rounds since [0-2][0-9]:[0-5][0-9]\\. FIELD continues\\.")))
        << call.body.toStdString();
    EXPECT_TRUE(spinForFileText(home.log, "notified · Source failing — claude-code — " + call.body.toStdString(), 5s))
        << readText(home.log);

    end(app);
}

TEST(TrayNotices, WithoutANotificationServiceTheLogSaysSoAndTheAppRunsOn) {
    SessionBus bus;
    Xvfb x;
    TempHome home;
    std::ofstream(home.log).flush();
    auto env = home.environment(x.display());
    env["TARSEL_LOG"] = home.log.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    // Never asked and not scripted: the app asks, and the desktop has nobody to answer.
    AppRun app({}, env);

    ASSERT_TRUE(spinForFileText(home.log, "asking the desktop whether Tarsel may notify", 30s)) << readText(home.log);
    ASSERT_TRUE(spinForFileText(home.log, "notifications not available on this desktop: ", 30s)) << readText(home.log);
    EXPECT_TRUE(spinForFileText(home.log, "health LIVE", 60s)) << readText(home.log);
    EXPECT_TRUE(app.waitForOutput("Tarsel: Core ready in ", 10s)) << app.output();
    const auto core = launchedCore(home.log);
    end(app);
    ASSERT_TRUE(core);
    EXPECT_TRUE(gone(*core));
    // The answer is remembered: the next launch does not ask again.
    EXPECT_NE(readText(home.root / ".config" / "Tarsel" / "Tarsel.conf").find("notifications=false"), std::string::npos);
}
