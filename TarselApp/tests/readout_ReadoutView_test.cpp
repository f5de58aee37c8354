// The readout in a real QApplication: when the state text is redrawn and faded, that
// the proof line, tooltips, glyph and buttons still follow every reading, the hint
// rule, the layout, and that clicks reach only its own controls.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "labels/Mono.hpp"
#include "readout/ReadoutView.hpp"

using namespace tarsel;

namespace {

// Builds a reading from a state and its spans. Live readings get the quiet glyph and every other
// state gets the collecting glyph.
FeedReading reading(FeedState state, std::vector<FeedReading::Span> spans, bool strong = false) {
    FeedReading r;
    r.state = state;
    r.glyph = state == FeedState::live ? GlyphState::quiet : GlyphState::collecting;
    r.spans = std::move(spans);
    r.strong = strong;
    return r;
}

// A live reading with a proof, a detail text and fieldShown set.
FeedReading live() {
    FeedReading r = reading(FeedState::live, {{"FIELD \u2014 LIVE \u00b7 QUIET", false}});
    r.proof = "OBSERVED 14:32:05";
    r.detail = "Nothing running.";
    r.fieldShown = true;
    return r;
}

// A strong stale reading with the stale glyph. The given age is used both as the strong proof and
// inside the detail sentence.
FeedReading stale(const std::string &since) {
    FeedReading r = reading(FeedState::stale, {{"FIELD \u2014 STALE \u00b7 LAST OBSERVED 14:32:05", false}}, true);
    r.glyph = GlyphState::stale;
    r.proof = since;
    r.proofStrong = true;
    r.detail = "No new state has arrived for " + since + ".";
    return r;
}

// A core error whose second, strong span is long enough to be cut. It asks for the core buttons
// and also carries a proof, which the tests expect stays hidden.
FeedReading coreError() {
    FeedReading r = reading(FeedState::coreError,
                            {{"FIELD UNAVAILABLE \u2014 ", false}, {"CORE UNAVAILABLE WITH A LONG REASON TO CUT", true}}, true);
    r.glyph = GlyphState::core;
    r.coreActions = true;
    r.proof = "SHOULD NOT SHOW";
    return r;
}

class Readout : public testing::Test {
protected:
    // A button fills the pane beneath the view, and the view covers the same area on top. A click
    // that reaches the button shows that the view let it through.
    void SetUp() override {
        Mono::registerBundled(QStringLiteral(TARSEL_BUNDLE "/Resources/Fonts"));
        pane.resize(900, 300);
        beneath = new QPushButton(QStringLiteral("beneath"), &pane);
        beneath->setGeometry(pane.rect());
        view = new ReadoutView(&pane);
        view->setGeometry(pane.rect());
        view->setReduceMotion(true);
        pane.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane));
    }

    QWidget pane;
    QPushButton *beneath = nullptr;
    ReadoutView *view = nullptr;
};

TEST_F(Readout, EqualSpansDoNotRedrawTheStateButEverythingElseFollows) {
    view->show(stale("12 S"));
    // The first reading always redraws the state text once.
    ASSERT_EQ(view->redrawCount(), 1);

    FeedReading later = stale("13 S");
    later.glyph = GlyphState::core;  // the glyph is not part of the state text either
    view->show(later);

    // Only the proof and the glyph differ, so the state text is not redrawn. The stored reading,
    // the proof label, both tooltips and the glyph still take the new values.
    EXPECT_EQ(view->redrawCount(), 1);
    EXPECT_EQ(view->shown(), later);
    EXPECT_EQ(view->proofLabel()->text(), QStringLiteral("13 S"));
    EXPECT_TRUE(view->stateLabel()->toolTip().contains(QStringLiteral("13 S")));
    EXPECT_TRUE(view->glyph()->toolTip().contains(QStringLiteral("13 S")));
    EXPECT_EQ(view->glyph()->state(), GlyphState::core);

    // Same spans, but the Core now needs the user: the buttons come, the proof goes.
    FeedReading broken = later;
    // Setting coreActions shows the restart and show-log buttons and hides the proof, still
    // without redrawing the state text.
    broken.coreActions = true;
    view->show(broken);
    EXPECT_EQ(view->redrawCount(), 1);
    EXPECT_TRUE(view->restartButton()->isVisibleTo(view));
    EXPECT_TRUE(view->showLogButton()->isVisibleTo(view));
    EXPECT_FALSE(view->proofLabel()->isVisibleTo(view));
}

// A pair of readings shown in turn, and whether the second redraw is expected to animate.
struct Change {
    const char *name;
    FeedReading before, after;
    bool animated;
};

TEST_F(Readout, OnlyANewFirstPieceOrStrengthAnimates) {
    const auto liveWith = [](const char *text, bool strong = false) {
        return reading(FeedState::live, {{text, false}}, strong);
    };
    // Per these cases, a change after the first " · " does not animate, and neither does dropping
    // the part after it. A change in strength animates, and so does any change in a headline that
    // has no separator.
    const Change changes[] = {
        {"live to stale", liveWith("FIELD \u2014 LIVE"), stale("1 MIN"), true},
        {"after the first piece", liveWith("FIELD \u2014 LIVE \u00b7 2 / 7 SOURCES"),
         liveWith("FIELD \u2014 LIVE \u00b7 3 / 7 SOURCES"), false},
        {"a piece appears", liveWith("FIELD \u2014 LIVE \u00b7 QUIET"), liveWith("FIELD \u2014 LIVE"), false},
        {"strong changes", liveWith("FIELD \u2014 LIVE"), liveWith("FIELD \u2014 LIVE", true), true},
        {"a headline without a separator changes", coreError(), [] {
             FeedReading r = coreError();
             r.spans[1].text = "CORE STOPPED";
             return r;
         }(), true},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        // A new view for each case, so its redraw count starts from zero.
        ReadoutView fresh;
        fresh.show(change.before);
        EXPECT_FALSE(fresh.lastRedrawAnimated()) << "the first reading is never animated";
        fresh.show(change.after);
        EXPECT_EQ(fresh.redrawCount(), 2);
        EXPECT_EQ(fresh.lastRedrawAnimated(), change.animated);
        EXPECT_EQ(fresh.stateLabel()->text(), QString::fromStdString(change.after.text()));
        EXPECT_EQ(fresh.stateLabel()->accessibleName(), QString::fromStdString(change.after.text()));
    }
}

TEST_F(Readout, TheFadeRunsOnlyWhenMotionIsAllowed) {
    view->show(live());
    // Under reduced motion the redraw is still recorded as animated, but no fade actually runs.
    view->show(stale("5 S"));
    EXPECT_TRUE(view->lastRedrawAnimated());
    EXPECT_FALSE(view->stateLabel()->fading());

    view->setReduceMotion(false);
    view->show(coreError());
    // Lets the fade started by the core error finish, so the next reading begins from a settled
    // width.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->stateLabel()->fading(); }, 2000));
    const int before = view->stateLabel()->width();
    view->show(live());
    EXPECT_TRUE(view->stateLabel()->fading());
    // While the old line fades, the label keeps its earlier width. Only once the fade ends does it
    // shrink to the text width plus 8.
    EXPECT_EQ(view->stateLabel()->width(), before) << "the old line keeps its room while it fades";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->stateLabel()->fading(); }, 2000));
    EXPECT_NEAR(view->stateLabel()->width(), view->stateLabel()->textSize().width() + 8, 1.0);
}

TEST_F(Readout, StateColoursFollowFailureAndStrength) {
    FeedReading r = coreError();
    view->show(r);
    const auto runs = view->stateLabel()->runs();
    ASSERT_EQ(runs.size(), 2);
    // On a core error the plain run is the light text colour at alpha 0.92, and the strong run is
    // (226, 124, 108).
    EXPECT_EQ(runs[0].color, QColor::fromRgbF(230 / 255.f, 227 / 255.f, 219 / 255.f, 0.92f));
    EXPECT_EQ(runs[1].color, QColor(226, 124, 108));
    view->show(live());
    // While live, the state text is drawn at alpha 0.82 and the proof at 0.7. The strong proof of
    // a stale reading rises to 0.8.
    EXPECT_NEAR(view->stateLabel()->runs()[0].color.alphaF(), 0.82, 0.01);
    EXPECT_NEAR(view->proofLabel()->runs()[0].color.alphaF(), 0.7, 0.01);
    view->show(stale("2 MIN"));
    EXPECT_NEAR(view->proofLabel()->runs()[0].color.alphaF(), 0.8, 0.01);
}

TEST_F(Readout, TheHintReplacesTheProofOnlyWhileLive) {
    const QString hint = QStringLiteral("CTRL+SCROLL TO ZOOM \u00b7 CLICK TO INSPECT");
    view->show(live());
    // Setting a hint while live counts as one redraw without animation, and the hint takes the
    // proof label's place.
    view->setHint(hint);
    EXPECT_EQ(view->redrawCount(), 2);
    EXPECT_FALSE(view->lastRedrawAnimated());
    EXPECT_EQ(view->proofLabel()->text(), hint);
    EXPECT_TRUE(view->proofLabel()->isVisibleTo(view));

    view->setHint(hint);
    EXPECT_EQ(view->redrawCount(), 2) << "the same hint again changes nothing";

    // While stale, the proof is shown even though a hint is set.
    view->show(stale("40 S"));
    EXPECT_EQ(view->proofLabel()->text(), QStringLiteral("40 S"));

    // A live reading without a proof falls back to the hint. With neither hint nor proof, the
    // right-hand label is hidden.
    FeedReading bare = live();
    bare.proof.reset();
    view->show(bare);
    EXPECT_EQ(view->proofLabel()->text(), hint);
    view->setHint(std::nullopt);
    EXPECT_FALSE(view->proofLabel()->isVisibleTo(view)) << "no hint and no proof: nothing at the right";

    view->setHint(hint);
    // A core error hides the proof label even though a hint is still set.
    view->show(coreError());
    EXPECT_FALSE(view->proofLabel()->isVisibleTo(view));
}

TEST_F(Readout, TheControllerCanHoldTheProofBack) {
    // While held back, the proof stays hidden through a new reading. Allowing it again shows the
    // current reading's proof at once.
    view->setProofShown(false);
    view->show(live());
    EXPECT_FALSE(view->proofLabel()->isVisibleTo(view));
    view->setProofShown(true);
    EXPECT_TRUE(view->proofLabel()->isVisibleTo(view));
    EXPECT_EQ(view->proofLabel()->text(), QStringLiteral("OBSERVED 14:32:05"));
}

TEST_F(Readout, LayoutWithTheCoreButtons) {
    // The view is 600 wide inside the 900-wide pane, so W is 600 here.
    view->resize(600, 300);
    view->show(coreError());
    const int W = view->width(), H = view->height();
    const QRect state = view->stateLabel()->geometry();
    EXPECT_EQ(state.x(), 46);
    EXPECT_EQ(state.x() + state.width(), W - 230) << "a long state line ends 230 points before the right edge";
    EXPECT_NEAR(state.center().y(), H - 25, 1);

    const QRect restart = view->restartButton()->geometry();
    const QRect showLog = view->showLogButton()->geometry();
    // Restart ends 18 from the right edge, show-log ends 8 to its left, and both sit 11 above the
    // bottom.
    EXPECT_EQ(restart.x() + restart.width(), W - 18);
    EXPECT_EQ(restart.y() + restart.height(), H - 11);
    EXPECT_EQ(showLog.x() + showLog.width(), restart.x() - 8);
    EXPECT_EQ(showLog.y() + showLog.height(), H - 11);
    // The 14-high glyph at y = H − 32 has its centre at H − 25, the same height as the state
    // line's centre.
    EXPECT_EQ(view->glyph()->geometry(), QRect(22, H - 32, 14, 14));
}

TEST_F(Readout, LayoutWithTheProofLine) {
    FeedReading r = live();
    // 200 characters make the state line too long to fit, so its right edge shows where the layout
    // cuts it.
    r.spans = {{std::string(200, 'X'), false}};
    view->show(r);
    const QRect state = view->stateLabel()->geometry();
    const QRect proof = view->proofLabel()->geometry();
    const double proofText = view->proofLabel()->textSize().width();
    EXPECT_NEAR(proof.x() + proof.width(), view->width() - 22, 1.0);
    // The proof ends 22 from the right. The long state line stops 24 before the proof's text.
    EXPECT_NEAR(state.x() + state.width(), view->width() - 22 - 24 - proofText, 1.0);
    // Baselines line up although the faces differ in size.
    EXPECT_NEAR(state.y() + view->stateLabel()->ascent(), proof.y() + view->proofLabel()->ascent(), 0.5);

    // A short line is as wide as its text and a little more.
    view->show(live());
    EXPECT_NEAR(view->stateLabel()->width(), view->stateLabel()->textSize().width() + 8, 1.0);
}

TEST_F(Readout, ClicksReachOnlyItsOwnControls) {
    // Counts calls to each callback and clicks on the button beneath the view.
    int sources = 0, log = 0, restart = 0, under = 0;
    view->onOpenSources = [&] { ++sources; };
    view->onShowLog = [&] { ++log; };
    view->onRestartCore = [&] { ++restart; };
    QObject::connect(beneath, &QPushButton::clicked, [&] { ++under; });
    view->show(coreError());
    // Lets the view finish laying out and showing its buttons before the clicks use their
    // geometry.
    QCoreApplication::processEvents();

    const auto click = [&](QPoint at) { QTest::mouseClick(pane.windowHandle(), Qt::LeftButton, {}, at); };
    click(view->stateLabel()->geometry().center());
    click(view->glyph()->geometry().center());
    click(view->showLogButton()->geometry().center());
    click(view->restartButton()->geometry().center());
    click(QPoint(450, 100));
    // The state label and the glyph both open the sources, giving 2. Each button fires its own
    // callback once.
    EXPECT_EQ(sources, 2);
    EXPECT_EQ(log, 1);
    EXPECT_EQ(restart, 1);
    EXPECT_EQ(under, 1) << "the empty area lets the click through";
    // At (450, 100) the pane finds the button beneath, not any part of the view.
    EXPECT_EQ(pane.childAt(QPoint(450, 100)), beneath);

    // Without callbacks nothing happens.
    ReadoutView bare;
    // A view with no callbacks set must take these calls without doing anything or crashing.
    bare.stateClicked();
    bare.showLogPressed();
    bare.restartPressed();
}

TEST_F(Readout, OddTextStaysOnOneLine) {
    FeedReading r = live();
    // An empty span, control characters, 5000 characters of text, a proof holding a NUL and a
    // newline, and a detail with HTML markup.
    r.spans = {{"", false}, {"A\nB\tC\r\x01", true}, {std::string(5000, '#'), false}};
    r.proof = std::string("\0\n", 2);
    r.detail = "<b>not bold</b> & more";
    view->show(r);
    EXPECT_FALSE(view->stateLabel()->text().contains(QLatin1Char('\n')));
    // Each of \n, \t, \r and \x01 becomes a space, which gives "A B C" followed by two spaces. The
    // empty first span adds nothing.
    EXPECT_TRUE(view->stateLabel()->text().startsWith(QStringLiteral("A B C  ")));
    EXPECT_LE(view->stateLabel()->geometry().right(), view->width());
    // The markup in the detail appears escaped in the tooltip, not as formatting.
    EXPECT_TRUE(view->stateLabel()->toolTip().contains(QStringLiteral("&lt;b&gt;")));
    view->grab();  // paints the cut line

    // A default reading leaves the state text empty. A 10 by 5 view must accept a reading and
    // paint it without failing.
    view->show(FeedReading{});
    EXPECT_EQ(view->stateLabel()->text(), QString());
    ReadoutView tiny;
    tiny.resize(10, 5);
    tiny.show(r);
    tiny.grab();
}

}  // namespace
