// The controller in fixture mode, in this process: the synthetic reading, privacy mode
// switched back and forth, and the FIELD held while the window is hidden.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTest>
#include <atomic>

#include "app/AppDelegate.hpp"
#include "support/FrameCounter.hpp"
#include "readout/ReadoutView.hpp"
#include "window/FieldPane.hpp"
#include "window/FieldWindow.hpp"

using namespace tarsel;
using tarsel::testing::FrameCounter;

namespace {

// TARSEL_FIXTURES must name the directory that holds busy-day.landscape.json when the tests run.
QString fixture() { return QString(std::getenv("TARSEL_FIXTURES")) + "/busy-day.landscape.json"; }

// A substring match over every label, so "STUDIO-MBP" is found inside a longer label.
bool anyLabelContains(const Annotations &a, const std::string &text) {
    for (const auto &label : a.labels())
        if (label.text.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(AppController, FixtureModeShowsTheSyntheticReadingAndSwitchesPrivacyBothWays) {
    // A stored preference would turn privacy on at start, because privacyAtStart ORs it with the
    // flag, so the setting is cleared first.
    QSettings().remove("TarselPrivacyMode");
    AppDelegate app(CommandLine::parse({"tarsel", "--fixture", fixture()}));
    ASSERT_FALSE(app.launch());
    ASSERT_TRUE(app.reading());
    EXPECT_EQ(app.reading()->text(), "FIELD — SYNTHETIC");
    EXPECT_EQ(app.reading()->detail, "A deterministic landscape (busy-day.landscape.json), not this machine's day.");
    EXPECT_EQ(app.reading()->glyph, GlyphState::work);
    EXPECT_EQ(app.pane()->readout()->stateLabel()->text(), "FIELD — SYNTHETIC");
    // The real host name is visible before privacy is switched on; the checks below compare
    // against this.
    EXPECT_TRUE(anyLabelContains(app.annotations(), "STUDIO-MBP"));

    app.togglePrivacy();
    EXPECT_TRUE(app.privacyMode());
    EXPECT_TRUE(app.window()->privacy->isChecked());
    EXPECT_TRUE(app.field()->annotations().privacyEnabled());
    // With privacy on, the host name disappears and the placeholder "MACHINE 1" takes its place.
    EXPECT_FALSE(anyLabelContains(app.field()->annotations(), "STUDIO-MBP"));
    EXPECT_TRUE(anyLabelContains(app.field()->annotations(), "MACHINE 1"));
    // Toggling persists the preference, and the test removes it at the end so that other tests
    // start clean.
    EXPECT_TRUE(QSettings().value("TarselPrivacyMode").toBool());

    app.togglePrivacy();
    EXPECT_TRUE(anyLabelContains(app.field()->annotations(), "STUDIO-MBP"));
    QSettings().remove("TarselPrivacyMode");
}

TEST(AppController, AHiddenWindowHoldsTheFieldUntilItShowsAgain) {
    AppDelegate app(CommandLine::parse({"tarsel", "--fixture", fixture()}));
    ASSERT_FALSE(app.launch());
    // A first frame's camera shows that the presenter is drawing before the counter is attached.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.field()->lastFrameCamera().has_value(); }, 10000));
    auto counter = std::make_shared<FrameCounter>();
    app.field()->presenter()->setObserver(counter);
    // More than two frames proves frames keep flowing, so a later standstill comes from hiding the
    // window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return counter->frames > 2; }, 10000));

    app.window()->close();  // closing only hides the window
    EXPECT_FALSE(app.window()->isVisible());
    // The first wait absorbs a frame already in flight; the second span must add no frames at all.
    QTest::qWait(500);  // a frame in flight lands
    const int held = counter->frames;
    QTest::qWait(700);
    EXPECT_EQ(counter->frames, held);

    app.showWindow();
    // Showing the window again must resume frames beyond the held count.
    EXPECT_TRUE(QTest::qWaitFor([&] { return counter->frames > held; }, 10000));
}
