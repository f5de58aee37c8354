// The tray icon's glyph hold, words and menu, driven through the controller's update
// and menu rebuild as the app drives them.
#include <gtest/gtest.h>

#include <QMenu>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QWidgetAction>
#include <thread>

#include "readout/MenuHeader.hpp"
#include "support/NotificationService.hpp"
#include "tray/StatusItemController.hpp"

using namespace tarsel;
using tarsel::testing::spinUntil;

// Readable failures.
void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// A reading with fixed spans and detail. Only the state and the glyph vary between tests.
FeedReading reading(FeedState state, GlyphState glyph = GlyphState::quiet) {
    FeedReading r;
    r.state = state;
    r.glyph = glyph;
    r.spans = {{"FIELD — LIVE", false}};
    r.detail = "The detail.";
    return r;
}

// The menu as texts: "-" for a separator, "[header]" for the header view; a leading
// "~" marks a disabled item.
QStringList items(QMenu *menu) {
    // Builds a flat text form of a menu, so a whole layout compares in one EXPECT_EQ.
    QStringList out;
    for (QAction *a : menu->actions()) {
        // A QWidgetAction can only be the header view here, so it prints as "[header]" and not as
        // its text.
        QString text = a->isSeparator() ? "-" : qobject_cast<QWidgetAction *>(a) ? "[header]" : a->text();
        // Separators never get the "~" mark.
        if (!a->isSeparator() && !a->isEnabled()) text.prepend('~');
        out << text;
    }
    return out;
}

// Matches the exact text, including any "\tCtrl+…" key suffix. Returns nullptr when no item
// matches.
QAction *find(QMenu *menu, const QString &text) {
    for (QAction *a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

}  // namespace

// Glyph hold ---------------------------------------------------------------------------

struct HoldCase {
    const char *name;
    std::vector<std::pair<GlyphState, double>> updates;
    // One expected glyph per update, so `shown` has the same length as `updates`.
    std::vector<GlyphState> shown;  // after each update
};

// Names the case in failure output instead of dumping its vectors.
void PrintTo(const HoldCase &c, std::ostream *out) { *out << c.name; }

class GlyphHold : public ::testing::TestWithParam<HoldCase> {};

// Every update is a live reading with 0 active on 1 machine. Only the glyph and the time in
// seconds change.
TEST_P(GlyphHold, ShowsOnlyWhatHeldForTwoSeconds) {
    StatusItemController controller;
    const HoldCase &c = GetParam();
    for (size_t i = 0; i < c.updates.size(); ++i) {
        controller.update(reading(FeedState::live, c.updates[i].first), 0, 1, c.updates[i].second);
        ASSERT_TRUE(controller.shownGlyph());
        EXPECT_EQ(*controller.shownGlyph(), c.shown[i]) << "after update " << i;
        // Showing settles the pending entry; a shown glyph never stays pending.
        if (controller.pending()) {
            EXPECT_NE(controller.pending()->glyph, *controller.shownGlyph());
        }
    }
}

using G = GlyphState;
INSTANTIATE_TEST_SUITE_P(
    Cases, GlyphHold,
    ::testing::Values(
        HoldCase{"FirstAtOnce", {{G::work, 100}}, {G::work}},
        HoldCase{"FlickerNeverShows",
                 {{G::quiet, 0}, {G::work, 1}, {G::quiet, 2}, {G::work, 2.5}, {G::quiet, 3}, {G::quiet, 9}},
                 {G::quiet, G::quiet, G::quiet, G::quiet, G::quiet, G::quiet}},
        HoldCase{"HeldShowsOnFirstUpdateTwoSecondsOn",
                 {{G::quiet, 0}, {G::work, 1}, {G::work, 2.9}, {G::work, 3.0}},
                 {G::quiet, G::quiet, G::quiet, G::work}},
        HoldCase{"AnotherGlyphRestartsTheHold",
                 {{G::quiet, 0}, {G::work, 1}, {G::core, 2}, {G::core, 3.9}, {G::core, 4.0}},
                 {G::quiet, G::quiet, G::quiet, G::quiet, G::core}},
        HoldCase{"BackToShownForgetsThePending",
                 {{G::quiet, 0}, {G::work, 1}, {G::quiet, 1.5}, {G::work, 2.5}, {G::work, 3.5}, {G::work, 4.5}},
                 {G::quiet, G::quiet, G::quiet, G::quiet, G::quiet, G::work}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StatusItem, ShowingClearsPendingAndTheIconIsDrawnOnlyWhenTheGlyphChanges) {
    StatusItemController controller;
    // Includes the drawing done when the controller was created.
    const int atStart = controller.iconRenders();
    // The first reading asks for the glyph already drawn at creation.
    controller.update(reading(FeedState::collecting, G::collecting), 0, 0, 0);
    // A hundred more readings with an unchanged glyph still draw nothing.
    for (int i = 1; i <= 100; ++i) controller.update(reading(FeedState::collecting, G::collecting), 0, 0, i * 0.01);
    EXPECT_EQ(controller.iconRenders(), atStart);

    // Work first appears at 10. At 12 it has held for 2 s, shows, and takes exactly one drawing.
    controller.update(reading(FeedState::live, G::work), 1, 1, 10);
    ASSERT_TRUE(controller.pending());
    controller.update(reading(FeedState::live, G::work), 1, 1, 12);
    EXPECT_EQ(controller.shownGlyph(), G::work);
    EXPECT_FALSE(controller.pending());
    EXPECT_EQ(controller.iconRenders(), atStart + 1);
}

TEST(StatusItem, IconCarriesTheGlyphAtEachSizeInTheMenuInk) {
    StatusItemController controller;
    controller.update(reading(FeedState::live, G::work), 1, 1, 0);
    const QIcon icon = controller.item()->icon();
    // The glyph must be drawn in the menu palette's text color.
    const QColor ink = controller.menu()->palette().color(QPalette::WindowText);
    for (int size : StatusItemController::iconSizes) {
        const QImage image = icon.pixmap(QSize(size, size), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(size, size));
        // Edges are blended; the marks themselves are the ink.
        int inked = 0, other = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QColor c = image.pixelColor(x, y);
                // Pixels below alpha 160 are blended edges and are not judged.
                if (c.alpha() < 160) continue;
                // Allows up to 6 per channel around the ink color.
                const bool same = std::abs(c.red() - ink.red()) <= 6 && std::abs(c.green() - ink.green()) <= 6 &&
                                  std::abs(c.blue() - ink.blue()) <= 6;
                same ? ++inked : ++other;
            }
        // More than size/2 inked pixels proves marks are drawn. Every opaque pixel must be ink.
        EXPECT_GT(inked, size / 2) << size;
        EXPECT_EQ(other, 0) << size;
    }
}

// Words ---------------------------------------------------------------------------------

struct WordsCase {
    FeedState state;
    int active;
    std::optional<std::string> proof;
    const char *words;
};

class StateWordsOfTheIcon : public ::testing::TestWithParam<WordsCase> {};

// The tooltip is rich text, yet it shows the words as text: it holds no literal "<b>", only the
// escaped form of the words.
TEST_P(StateWordsOfTheIcon, TooltipSaysTheStateAsPlainText) {
    StatusItemController controller;
    FeedReading r = reading(GetParam().state);
    r.proof = GetParam().proof;
    controller.update(r, GetParam().active, 1, 0);
    EXPECT_EQ(controller.accessibleLabel(), QString::fromUtf8(GetParam().words));
    // Shown as text whatever it holds: the markup characters arrive escaped.
    const QString tip = controller.item()->toolTip();
    EXPECT_TRUE(Qt::mightBeRichText(tip));
    EXPECT_FALSE(tip.contains("<b>"));
    EXPECT_TRUE(tip.contains(QString(GetParam().words).toHtmlEscaped())) << tip.toStdString();
}

// Unit letters in the proof become words inside any markup: "2 MIN" → "2 minutes", "1 H" → "1
// hours". The plural is kept even for 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateWordsOfTheIcon,
    ::testing::Values(WordsCase{FeedState::starting, 3, {}, "Tarsel, starting"},
                      WordsCase{FeedState::collecting, 0, {}, "Tarsel, collecting"},
                      WordsCase{FeedState::live, 0, {}, "Tarsel, live, quiet"},
                      WordsCase{FeedState::live, 2, {}, "Tarsel, live, 2 running"},
                      WordsCase{FeedState::stale, 0, "2 MIN", "Tarsel, stale, last observed 2 minutes ago"},
                      WordsCase{FeedState::stale, 0, "<b>1 H</b> & 5 S", "Tarsel, stale, last observed <b>1 hours</b> & 5 seconds ago"},
                      WordsCase{FeedState::sourceError, 1, {}, "Tarsel, a source is failing"},
                      WordsCase{FeedState::coreError, 0, {}, "Tarsel, unavailable, the Core is not running"}));

// Menu ------------------------------------------------------------------------------------

TEST(StatusItemMenu, IsEmptyBeforeAnyReading) {
    // Before any reading, a rebuild adds no items and asks for no sources.
    StatusItemController controller;
    int asked = 0;
    controller.loadSources = [&](StatusItemController::SourcesCompletion) { ++asked; };
    controller.menuNeedsUpdate();
    EXPECT_TRUE(controller.menu()->actions().isEmpty());
    EXPECT_EQ(asked, 0);
}

struct MenuCase {
    const char *name;
    FeedReading reading;
    int active, machines;
    QStringList stateLines;  // between the two separators after the header
};

// The ids are comma separated with uneven spacing ("codex ,gemini"). The menu case expects three
// trimmed lines.
FeedReading sourceErrorReading() {
    FeedReading r = reading(FeedState::sourceError, G::source);
    r.spans = {{"SOURCE FAILING — ", false}, {"claude-code, codex ,gemini", true}, {" · 3 MIN", false}};
    return r;
}

FeedReading withDetail(FeedState state, const char *detail) {
    FeedReading r = reading(state, G::core);
    r.detail = detail;
    return r;
}

void PrintTo(const MenuCase &c, std::ostream *out) { *out << c.name; }

class StatusItemMenuLines : public ::testing::TestWithParam<MenuCase> {};

// Layout: a disabled header, a separator, the state lines, a separator, then the fixed items.
// Browser and display stay disabled because canOpenInBrowser is not set.
TEST_P(StatusItemMenuLines, FollowTheState) {
    StatusItemController controller;
    const MenuCase &c = GetParam();
    controller.update(c.reading, c.active, c.machines, 0);
    controller.menuNeedsUpdate();
    QStringList expected{"~[header]", "-"};
    expected << c.stateLines;
    expected << "-" << "Show FIELD\tCtrl+1" << "~Open in Browser" << "~Add Display…" << "Sources" << "-"
             << "About Tarsel" << "Quit Tarsel\tCtrl+Q";
    EXPECT_EQ(items(controller.menu()), expected);
}

// The counts take singular or plural forms. In item text "&" is doubled to "&&", so Qt shows it
// rather than reading it as a shortcut marker. A source error adds "Show Error…".
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusItemMenuLines,
    ::testing::Values(
        MenuCase{"LiveOneOnOne", reading(FeedState::live, G::work), 1, 1, {"~1 process running on 1 machine"}},
        MenuCase{"LiveNoneOnThree", reading(FeedState::live), 0, 3, {"~Nothing running on 3 machines"}},
        MenuCase{"LiveTwoOnOne", reading(FeedState::live, G::work), 2, 1, {"~2 processes running on 1 machine"}},
        MenuCase{"Stale", withDetail(FeedState::stale, "Last landscape 3 MIN ago."), 0, 1, {"~Last landscape 3 MIN ago."}},
        MenuCase{"CoreErrorKeepsAmpersands", withDetail(FeedState::coreError, "R&D core stopped"), 0, 1,
                 {"~R&&D core stopped"}},
        MenuCase{"SourceErrorOneLinePerSource", sourceErrorReading(), 0, 1,
                 {"~claude-code — failing", "~codex — failing", "~gemini — failing", "Show Error…"}},
        MenuCase{"StartingSaysNothingMore", reading(FeedState::starting, G::collecting), 0, 0, {}},
        MenuCase{"CollectingSaysNothingMore", reading(FeedState::collecting, G::collecting), 0, 0, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Each aboutToShow rebuilds the header, whose MenuHeader view must hold the latest reading.
TEST(StatusItemMenu, HeaderIsTheReadingsViewAndIsRebuiltOnEveryOpening) {
    StatusItemController controller;
    FeedReading first = reading(FeedState::live, G::work);
    first.observed = "OBSERVED 4 S AGO";
    controller.update(first, 1, 1, 0);
    emit controller.menu()->aboutToShow();
    auto *header = qobject_cast<QWidgetAction *>(controller.menu()->actions().value(0));
    ASSERT_TRUE(header);
    auto *view = qobject_cast<MenuHeader *>(header->defaultWidget());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->reading(), first);

    controller.update(reading(FeedState::coreError, G::core), 0, 1, 1);
    emit controller.menu()->aboutToShow();
    header = qobject_cast<QWidgetAction *>(controller.menu()->actions().value(0));
    ASSERT_TRUE(header);
    EXPECT_EQ(qobject_cast<MenuHeader *>(header->defaultWidget())->reading().state, FeedState::coreError);
}

// In text mode the first line follows the state (SOURCE FAILING) even though the spans still say
// FIELD — LIVE. The second joins observed and sources with " · ", with "&" doubled.
TEST(StatusItemMenu, WhereTheTrayDropsWidgetsTheHeaderIsTwoTextItems) {
    StatusItemController controller;
    // An icon drawn by an XEmbed tray (or none) keeps the menu Qt's own.
    EXPECT_FALSE(controller.textHeader());
    controller.setTextHeader(true);
    FeedReading r = reading(FeedState::sourceError, G::source);
    r.observed = "OBSERVED 4 S AGO";
    r.sources = "R&D 1 OF 3 FAILING";
    controller.update(r, 0, 1, 0);
    controller.menuNeedsUpdate();
    const QStringList texts = items(controller.menu());
    ASSERT_GE(texts.size(), 3);
    EXPECT_EQ(texts.mid(0, 3), (QStringList{"~Tarsel — SOURCE FAILING", "~OBSERVED 4 S AGO · R&&D 1 OF 3 FAILING", "-"}));
    // Key hints only where Qt draws the menu.
    EXPECT_TRUE(texts.contains("Show FIELD"));
    EXPECT_TRUE(texts.contains("Quit Tarsel"));
}

// canOpenInBrowser is asked again at each rebuild, so the items change without a new reading.
TEST(StatusItemMenu, BrowserAndDisplayNeedACoreAddress) {
    StatusItemController controller;
    bool known = false;
    controller.canOpenInBrowser = [&] { return known; };
    controller.update(reading(FeedState::live), 0, 1, 0);
    controller.menuNeedsUpdate();
    EXPECT_FALSE(find(controller.menu(), "Open in Browser")->isEnabled());
    EXPECT_FALSE(find(controller.menu(), "Add Display…")->isEnabled());
    known = true;
    controller.menuNeedsUpdate();
    EXPECT_TRUE(find(controller.menu(), "Open in Browser")->isEnabled());
    EXPECT_TRUE(find(controller.menu(), "Add Display…")->isEnabled());
}

// "Show Error…" goes to onShowSources. A Trigger activation calls onActivate, and Context calls
// nothing. Each callback runs once, in trigger order.
TEST(StatusItemMenu, ItemsAndTheIconCallTheirCallbacks) {
    StatusItemController controller;
    std::vector<std::string> called;
    controller.onShowField = [&] { called.push_back("field"); };
    controller.onShowSources = [&] { called.push_back("sources"); };
    controller.onOpenInBrowser = [&] { called.push_back("browser"); };
    controller.onAddDisplay = [&] { called.push_back("display"); };
    controller.onAbout = [&] { called.push_back("about"); };
    controller.onQuit = [&] { called.push_back("quit"); };
    controller.onActivate = [&] { called.push_back("activate"); };
    controller.canOpenInBrowser = [] { return true; };
    controller.update(sourceErrorReading(), 0, 1, 0);
    controller.menuNeedsUpdate();
    for (const char *text : {"Show FIELD\tCtrl+1", "Show Error…", "Open in Browser", "Add Display…", "About Tarsel",
                             "Quit Tarsel\tCtrl+Q"}) {
        QAction *action = find(controller.menu(), text);
        ASSERT_TRUE(action) << text;
        action->trigger();
    }
    emit controller.item()->activated(QSystemTrayIcon::Trigger);
    emit controller.item()->activated(QSystemTrayIcon::Context);  // the menu opens; nothing else
    EXPECT_EQ(called, (std::vector<std::string>{"field", "sources", "browser", "display", "about", "quit", "activate"}));
}

// Sources submenu ---------------------------------------------------------------------------

SourceEntry entry(const char *id, const char *presence, std::optional<std::string> origin = {},
                  std::optional<std::string> error = {}) {
    // Builds a source entry. Origin and error stay empty unless given.
    SourceEntry e;
    e.id = id;
    e.presence = presence;
    e.origin = std::move(origin);
    e.error = std::move(error);
    return e;
}

// Each rebuild asks loadSources once. The submenu shows a disabled "Reading…" until that answer
// arrives.
TEST(StatusItemSources, ReadingThenOneItemPerSourceOnlyFailingOnesEnabled) {
    StatusItemController controller;
    std::vector<StatusItemController::SourcesCompletion> asked;
    controller.loadSources = [&](StatusItemController::SourcesCompletion done) { asked.push_back(std::move(done)); };
    int shown = 0;
    controller.onShowSources = [&] { ++shown; };
    controller.update(reading(FeedState::live), 0, 1, 0);
    controller.menuNeedsUpdate();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(items(controller.sourcesMenu()), QStringList{"~Reading…"});

    // Answered from another thread, as the Core's request is.
    std::thread([done = asked[0]] {
        // The completion runs on another thread. The menu changes only later, on the event loop,
        // which is why the spin follows.
        done(std::vector<SourceEntry>{entry("claude-code", "observing", "~/.claude/projects"),
                                      entry("codex", "installed-no-data", "~/.codex"),
                                      entry("R&D", "failed", "~/rd", "<b>unreadable</b> line 4"),
                                      entry("gemini", "absent"), entry("aider", "")});
    }).join();
    ASSERT_TRUE(spinUntil([&] { return controller.sourcesMenu()->actions().size() == 5; }, std::chrono::seconds(5)));
    // "installed-no-data" reads "installed, no data yet", "failed" reads failing, and "absent" or
    // an empty presence reads not installed. Only the failing entry is enabled.
    EXPECT_EQ(items(controller.sourcesMenu()),
              (QStringList{"~claude-code — observing", "~codex — installed, no data yet", "R&&D — failing",
                           "~gemini — not installed", "~aider — not installed"}));
    const QList<QAction *> actions = controller.sourcesMenu()->actions();
    EXPECT_TRUE(actions[0]->toolTip().contains("~/.claude/projects"));
    // The error wins over the origin, and it is shown as text.
    EXPECT_TRUE(actions[2]->toolTip().contains("&lt;b&gt;unreadable&lt;/b&gt; line 4")) << actions[2]->toolTip().toStdString();
    // The observing entry must not open the sources; the failing one does.
    actions[0]->trigger();
    EXPECT_EQ(shown, 0);
    actions[2]->trigger();
    EXPECT_EQ(shown, 1);
}

// Two openings make two requests. Only the latest opening's answer counts; here that answer is
// empty, so "Reading…" stays.
TEST(StatusItemSources, NoAnswerSaysReadingAndAnEarlierOpeningsAnswerIsDropped) {
    StatusItemController controller;
    std::vector<StatusItemController::SourcesCompletion> asked;
    controller.loadSources = [&](StatusItemController::SourcesCompletion done) { asked.push_back(std::move(done)); };
    controller.update(reading(FeedState::live), 0, 1, 0);
    controller.menuNeedsUpdate();
    controller.menuNeedsUpdate();
    ASSERT_EQ(asked.size(), 2u);
    asked[0](std::vector<SourceEntry>{entry("stale-answer", "observing")});
    asked[1](std::nullopt);
    // Two passes of the event loop, so any queued delivery of either answer would have been
    // applied.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(items(controller.sourcesMenu()), QStringList{"~Reading…"});

    // A completion outliving the controller does nothing.
    StatusItemController::SourcesCompletion late;
    {
        // The controller ends while its request is still open.
        StatusItemController gone;
        gone.loadSources = [&](StatusItemController::SourcesCompletion done) { late = std::move(done); };
        gone.update(reading(FeedState::live), 0, 1, 0);
        gone.menuNeedsUpdate();
    }
    // Calling the completion after its controller has ended must do nothing. The test passes as
    // long as nothing crashes.
    late(std::vector<SourceEntry>{entry("x", "failed")});
    QCoreApplication::processEvents();
}
