// The notifier against a notification service of the test's own on a session bus of
// the test's own; the update gating with a stand-in updater.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QSettings>
#include <cstdlib>

#include "support/Desktop.hpp"
#include "support/NotificationService.hpp"
#include "tray/Notifier.hpp"
#include "tray/Updates.hpp"

using namespace tarsel;
using namespace tarsel::testing;
using namespace std::chrono_literals;

// Google Test picks this overload for QString values, so a failed comparison prints the text in
// quotes.
void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Builds a core-error reading. The Notifier takes the summary from the state, and its body is
// `detail`. Tests that pass no detail only count posts.
FeedReading coreError(const std::string &detail = "The Core has not answered a health request for 5 s.") {
    FeedReading r;
    r.state = FeedState::coreError;
    r.glyph = GlyphState::core;
    r.spans = {{"FIELD — ", false}, {"CORE NOT ANSWERING", true}};
    r.detail = detail;
    return r;
}

// A live reading. Placed between two runs of coreError readings, it ends one episode, so the next
// error starts a new one.
FeedReading live() {
    FeedReading r;
    r.state = FeedState::live;
    r.glyph = GlyphState::quiet;
    r.spans = {{"FIELD — LIVE", false}};
    return r;
}

// A source failing since `since`, for `rounds` rounds.
CoreObservation failing(const std::string &id, std::chrono::system_clock::time_point since, std::int64_t rounds = 3) {
    // A successful observation in which only the source `id` fails. Its failing entry holds
    // `since` as milliseconds since the epoch, in a double, with the count of failed rounds.
    CoreObservation o;
    o.ok = true;
    o.failingSources = {id};
    o.failing = std::map<std::string, CoreObservation::Failing>{
        {id, {double(std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count()), rounds}}};
    return o;
}

// Each test gets a session bus daemon of its own, created with the fixture and ended with it. No
// notification service is on it until a test registers one.
class NotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // QSettings() with no arguments finds its store from these two names. The test and the
        // Notifier must use the same names to read and write the same preference.
        QCoreApplication::setOrganizationName("Tarsel");
        QCoreApplication::setApplicationName("Tarsel");
        // Clears the stored answer, so every test starts as a user never asked. TearDown clears it
        // again, so no answer is left behind for the next run.
        QSettings().remove(Notifier::preferenceKey);
        // The start cases call setenv, and the environment outlives each test. Clearing it here
        // stops one case's value leaking into the next.
        unsetenv("TARSEL_NO_PROMPTS");
    }
    void TearDown() override { QSettings().remove(Notifier::preferenceKey); }

    // Each Notifier logs into `log` and gets a connection of its own to the fixture's bus, never
    // the desktop's session bus.
    std::unique_ptr<Notifier> notifier() {
        return std::make_unique<Notifier>([this](const QString &line) { log.push_back(line.toStdString()); },
                                          connectTo(bus.address()));
    }
    // The answer comes back through the bus, so this runs the event loop for up to 10 s. If no
    // answer came, it returns false.
    bool enable(Notifier &n) {
        std::optional<bool> answer;
        n.setEnabled(true, [&](bool on) { answer = on; });
        EXPECT_TRUE(spinUntil([&] { return answer.has_value(); }, 10s));
        return answer.value_or(false);
    }

    SessionBus bus;
    std::vector<std::string> log;
};

}  // namespace

// Asking ------------------------------------------------------------------------------------

TEST_F(NotifierTest, OnIsWhetherTheDesktopAnswersAndIsStored) {
    {
        // No service owns the notification name on this bus yet. The block ends this notifier
        // before the service below appears.
        auto n = notifier();
        EXPECT_FALSE(enable(*n));
        EXPECT_FALSE(n->enabled());
        EXPECT_EQ(QSettings().value(Notifier::preferenceKey), QVariant(false));
        ASSERT_EQ(log.size(), 1u);
        // rfind at position 0 returns 0 only when the line starts with the prefix.
        EXPECT_EQ(log[0].rfind("notifications not available on this desktop: ", 0), 0u) << log[0];
        // A reason must follow the prefix; the prefix alone does not pass.
        EXPECT_GT(log[0].size(), std::string("notifications not available on this desktop: ").size());
    }
    // Cleared so the second half counts only its own log lines.
    log.clear();
    NotificationService service(bus.address());
    ASSERT_TRUE(service.registered());
    auto n = notifier();
    EXPECT_TRUE(enable(*n));
    EXPECT_TRUE(n->enabled());
    EXPECT_EQ(QSettings().value(Notifier::preferenceKey), QVariant(true));
    EXPECT_TRUE(log.empty());

    // Off needs no answer from anyone.
    std::optional<bool> off;
    // Turning off calls back before setEnabled returns. The check follows with no event loop spin.
    n->setEnabled(false, [&](bool on) { off = on; });
    EXPECT_EQ(off, false);
    EXPECT_EQ(QSettings().value(Notifier::preferenceKey), QVariant(false));
}

// `stored` is the preference written before the Notifier exists; empty means never answered.
// `asks` is whether start should ask the desktop.
struct StartCase {
    const char *name;
    QStringList arguments;
    bool noPrompts;
    std::optional<bool> stored;
    bool asks;
};

// Each case gets the fixture's fresh bus and cleared settings.
class NotifierStart : public NotifierTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(NotifierStart, AsksOnlyAnUnaskedUserOutsideScriptedRuns) {
    const StartCase &c = GetParam();
    NotificationService service(bus.address());
    if (c.stored) QSettings().setValue(Notifier::preferenceKey, *c.stored);
    if (c.noPrompts) setenv("TARSEL_NO_PROMPTS", "1", 1);
    auto n = notifier();
    std::optional<bool> answer;
    n->start(c.arguments, [&](bool on) { answer = on; });
    // A case that should not ask waits only 300 ms for an answer that must not come. Its result is
    // not checked here, because both outcomes are checked below.
    spinUntil([&] { return answer.has_value(); }, c.asks ? 10s : 300ms);
    if (c.asks) {
        EXPECT_EQ(answer, true);
        EXPECT_EQ(log, std::vector<std::string>{"asking the desktop whether Tarsel may notify"});
        EXPECT_TRUE(n->enabled());
    } else {
        // On a std::optional, false means the callback never ran at all, not that it answered
        // false.
        EXPECT_FALSE(answer);
        EXPECT_TRUE(log.empty());
        // Without asking, the Notifier starts from the stored answer, and off when there is none.
        EXPECT_EQ(n->enabled(), c.stored.value_or(false));
    }
}

// Only a bare program path with nothing stored asks. Any argument after the path makes a scripted
// run, whether "--window 800x500" or "x --". TARSEL_NO_PROMPTS or an earlier answer of either kind
// also keeps it quiet.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotifierStart,
    ::testing::Values(StartCase{"NeverAsked", {"/bin/tarsel"}, false, {}, true},
                      StartCase{"ScriptedRun", {"/bin/tarsel", "--window", "800x500"}, false, {}, false},
                      StartCase{"AnyDoubleDash", {"/bin/tarsel", "x", "--"}, false, {}, false},
                      StartCase{"NoPrompts", {"/bin/tarsel"}, true, {}, false},
                      StartCase{"AnsweredNo", {"/bin/tarsel"}, false, false, false},
                      StartCase{"AnsweredYes", {"/bin/tarsel"}, false, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Posting -----------------------------------------------------------------------------------

TEST_F(NotifierTest, CoreErrorIsPostedQuietlyOnceEscapedForMarkupAndAnUpdateReplacesIt) {
    NotificationService service(bus.address());
    auto n = notifier();
    ASSERT_TRUE(enable(*n));
    // The third argument of consider is the time that paces core errors. The wall time stays
    // fixed.
    const auto wall = std::chrono::system_clock::now();
    // The service advertises body-markup, so the markup characters in this detail must arrive
    // escaped.
    const std::string detail = "The last 3 collection rounds failed: <b>reset</b> & gone.";
    n->consider(coreError(detail), std::nullopt, 10.0, wall);
    n->consider(coreError(detail), std::nullopt, 11.9, wall);
    // Going by these expectations, the error first posts once it has lasted 2 s: 10.0 → 12.0, and
    // 11.9 is still too early. 30.0 is the same episode, so it posts nothing more.
    n->consider(coreError(detail), std::nullopt, 12.0, wall);
    n->consider(coreError(detail), std::nullopt, 30.0, wall);
    ASSERT_TRUE(spinUntil([&] { return log.size() == 1; }, 10s));
    // An extra 200 ms so that a late duplicate post would still be counted.
    spinUntil([] { return false; }, 200ms);
    ASSERT_EQ(service.calls().size(), 1u);
    const auto &call = service.calls()[0];
    EXPECT_EQ(call.appName, "Tarsel");
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.summary, "FIELD unavailable — core not answering");
    EXPECT_EQ(call.body, "The last 3 collection rounds failed: &lt;b&gt;reset&lt;/b&gt; &amp; gone.");
    EXPECT_EQ(call.hints.value("suppress-sound"), QVariant(true));
    EXPECT_TRUE(call.actions.contains("default"));
    // The log line keeps the detail as given, not the escaped body.
    EXPECT_EQ(log[0], "notified · FIELD unavailable — core not answering — " + detail);

    // A new episode updates the notification on screen rather than adding another.
    n->consider(live(), std::nullopt, 31.0, wall);
    // A new episode from 32.0 posts at 34.0, after the same 2 s. It asks to replace the first
    // notification's id.
    n->consider(coreError(), std::nullopt, 32.0, wall);
    n->consider(coreError(), std::nullopt, 34.0, wall);
    ASSERT_TRUE(spinUntil([&] { return service.calls().size() == 2; }, 10s));
    EXPECT_EQ(service.calls()[1].replacesId, call.id);

    // Once the person dismissed it, the next one is a new notification.
    service.close(service.calls()[1].id);
    // Lets the NotificationClosed signal reach the Notifier before the next episode starts.
    spinUntil([] { return false; }, 200ms);
    n->consider(live(), std::nullopt, 40.0, wall);
    n->consider(coreError(), std::nullopt, 41.0, wall);
    n->consider(coreError(), std::nullopt, 43.0, wall);
    ASSERT_TRUE(spinUntil([&] { return service.calls().size() == 3; }, 10s));
    EXPECT_EQ(service.calls()[2].replacesId, 0u);
}

// The server lists only "body", so the markup characters are sent as they are.
TEST_F(NotifierTest, BodiesStayAsTheyAreForAServerWithoutMarkup) {
    NotificationService service(bus.address(), {"body"});
    auto n = notifier();
    ASSERT_TRUE(enable(*n));
    n->consider(coreError("a < b & c"), std::nullopt, 0.0, std::chrono::system_clock::now());
    n->consider(coreError("a < b & c"), std::nullopt, 2.0, std::chrono::system_clock::now());
    ASSERT_TRUE(spinUntil([&] { return service.calls().size() == 1; }, 10s));
    EXPECT_EQ(service.calls()[0].body, "a < b & c");
}

TEST_F(NotifierTest, ASourceIsAnnouncedOnlyAfterMoreThanTenMinutes) {
    NotificationService service(bus.address());
    auto n = notifier();
    ASSERT_TRUE(enable(*n));
    // In whole milliseconds, as the Core reports it, and a multiple of 4 ms so that the
    // policy's reading of the date through a double stays exact at the boundary.
    auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()) - 1h;
    // Rounds down to the next lower multiple of 4 ms.
    ms -= std::chrono::milliseconds(ms.time_since_epoch().count() % 4);
    const std::chrono::system_clock::time_point since = ms;
    // One failed round, so the body below reads "1 round" in the singular.
    const auto observation = failing("claude-code", since, 1);
    // Exactly 600 s after `since` is not more than ten minutes, so nothing is posted.
    n->consider(live(), observation, 1.0, since + 600s);
    spinUntil([] { return false; }, 300ms);
    EXPECT_TRUE(service.calls().empty());
    // One millisecond past ten minutes posts. The reading at 700 s must not post a second time.
    n->consider(live(), observation, 2.0, since + 600s + 1ms);
    n->consider(live(), observation, 3.0, since + 700s);
    ASSERT_TRUE(spinUntil([&] { return service.calls().size() == 1; }, 10s));
    spinUntil([] { return false; }, 200ms);
    ASSERT_EQ(service.calls().size(), 1u);
    EXPECT_EQ(service.calls()[0].summary, "Source failing — claude-code");
    EXPECT_TRUE(service.calls()[0].body.startsWith("Unreadable for 1 round since ")) << service.calls()[0].body.toStdString();
    EXPECT_TRUE(service.calls()[0].body.endsWith(". FIELD continues."));
    ASSERT_EQ(log.size(), 1u);
    // The log line is the summary and the body joined by " — ".
    EXPECT_EQ(log[0], "notified · Source failing — claude-code — " + service.calls()[0].body.toStdString());
}

// The error is considered while notifications are off. The policy still marks it notified, so
// after turning on, the same episode at 3.0 posts nothing.
TEST_F(NotifierTest, OffStopsPostingButThePolicyGoesOnSoNothingIsReplayed) {
    NotificationService service(bus.address());
    auto n = notifier();
    const auto wall = std::chrono::system_clock::now();
    n->consider(coreError(), std::nullopt, 0.0, wall);
    n->consider(coreError(), std::nullopt, 2.0, wall);
    EXPECT_TRUE(n->policy.coreNotified);
    ASSERT_TRUE(enable(*n));
    n->consider(coreError(), std::nullopt, 3.0, wall);
    spinUntil([] { return false; }, 300ms);
    EXPECT_TRUE(service.calls().empty());
    EXPECT_TRUE(log.empty());
}

// failNotifyWith makes the service answer Notify with an error. The error's message must appear in
// a single log line.
TEST_F(NotifierTest, FailedDeliveriesAreLoggedOnceAndNothingBreaks) {
    auto service = std::make_unique<NotificationService>(bus.address());
    auto n = notifier();
    ASSERT_TRUE(enable(*n));
    service->failNotifyWith = "too many notifications";
    const auto wall = std::chrono::system_clock::now();
    n->consider(coreError(), std::nullopt, 0.0, wall);
    n->consider(coreError(), std::nullopt, 2.0, wall);
    ASSERT_TRUE(spinUntil([&] { return log.size() == 1; }, 10s));
    EXPECT_EQ(log[0], "notification not delivered: too many notifications");

    // The service gone from the bus: still one line per notice, no retry.
    service.reset();
    // The service was destroyed and its name unregistered. A new episode tries again and logs a
    // different failure once. The 300 ms spin that follows shows that no retry adds lines.
    n->consider(live(), std::nullopt, 3.0, wall);
    n->consider(coreError(), std::nullopt, 4.0, wall);
    n->consider(coreError(), std::nullopt, 6.0, wall);
    ASSERT_TRUE(spinUntil([&] { return log.size() == 2; }, 10s));
    EXPECT_EQ(log[1].rfind("notification not delivered: ", 0), 0u) << log[1];
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(NotifierTest, AClickOnOurNotificationShowsTheWindow) {
    NotificationService service(bus.address());
    auto n = notifier();
    int activated = 0;
    // Counts activations. The click must reach this callback exactly once.
    n->onActivate = [&] { ++activated; };
    ASSERT_TRUE(enable(*n));
    n->consider(coreError(), std::nullopt, 0.0, std::chrono::system_clock::now());
    n->consider(coreError(), std::nullopt, 2.0, std::chrono::system_clock::now());
    ASSERT_TRUE(spinUntil([&] { return log.size() == 1; }, 10s));
    // An id this Notifier never posted must be ignored.
    service.clickDefault(service.calls()[0].id + 100);  // someone else's
    service.clickDefault(service.calls()[0].id);
    EXPECT_TRUE(spinUntil([&] { return activated == 1; }, 10s));
    spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(activated, 1);
}

// Updates -----------------------------------------------------------------------------------

namespace {

// The factory hands Updates a unique_ptr to this object. The check count therefore lives in the
// caller's int, reached through `checks`.
struct FakeUpdater : UpdaterController {
    int *checks;
    bool automatic = true;
    explicit FakeUpdater(int *c) : checks(c) {}
    void checkForUpdates() override { ++*checks; }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool on) override { automatic = on; }
};

}  // namespace

// A key that is empty or whitespace only never starts an updater. "--fixture" (a scripted run) or
// the disabled flag also blocks a real key.
TEST(Updates, AnUpdaterStartsOnlyWithAKeyOutsideScriptedRunsUnlessTurnedOff) {
    struct Case {
        QString key;
        QStringList arguments;
        bool disabled, starts;
    };
    for (const Case &c : {Case{"", {"tarsel"}, false, false}, Case{"  \n", {"tarsel"}, false, false},
                          Case{"KEY", {"tarsel"}, false, true}, Case{"KEY", {"tarsel", "--fixture"}, false, false},
                          Case{"KEY", {"tarsel"}, true, false}}) {
        EXPECT_EQ(Updates::shouldStart(c.key, c.arguments, c.disabled), c.starts)
            << c.key.toStdString() << " " << c.arguments.join(' ').toStdString() << " " << c.disabled;
    }
    // The app names no updater: whatever the key, there are no items and nothing runs.
    Updates shipped("KEY", {"tarsel"});
    // Without an updater factory there is no controller, and addMenuItems leaves the menu
    // untouched.
    QMenu menu;
    EXPECT_FALSE(shipped.controller());
    EXPECT_TRUE(shipped.addMenuItems(&menu, nullptr).isEmpty());
    EXPECT_TRUE(menu.actions().isEmpty());
}

TEST(Updates, TheTwoItemsCheckAndFlipTheAutomaticSetting) {
    int checks = 0;
    // Cleared so that a value left in the environment does not affect this test.
    unsetenv("TARSEL_NO_UPDATES");
    Updates updates("KEY", {"tarsel"}, [&] { return std::make_unique<FakeUpdater>(&checks); });
    ASSERT_TRUE(updates.controller());
    QMenu menu;
    QAction *about = menu.addAction("About Tarsel");
    QAction *separator = menu.addSeparator();
    menu.addAction("Notifications");
    // The two items must go directly after "About Tarsel", ahead of the separator passed in.
    const QList<QAction *> items = updates.addMenuItems(&menu, separator);
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(menu.actions().indexOf(items[0]), menu.actions().indexOf(about) + 1);
    EXPECT_EQ(items[0]->text(), "Check for Updates…");
    EXPECT_EQ(items[1]->text(), "Check for Updates Automatically");
    // The check mark starts from the fake's automatic flag, which is true.
    EXPECT_TRUE(items[1]->isChecked());
    items[0]->trigger();
    EXPECT_EQ(checks, 1);
    // Each trigger flips the setting through the controller, and the check mark follows it.
    items[1]->trigger();
    EXPECT_FALSE(updates.controller()->automaticallyChecksForUpdates());
    EXPECT_FALSE(items[1]->isChecked());
    items[1]->trigger();
    EXPECT_TRUE(items[1]->isChecked());
}
