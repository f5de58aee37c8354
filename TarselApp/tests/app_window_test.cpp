// The window's own pieces in a real QApplication: the split and its inspector, the
// section words, and the window's size rules and remembered frame.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QSettings>
#include <QTest>

#include "readout/MonoLabel.hpp"
#include "window/FieldSplit.hpp"
#include "window/FieldWindow.hpp"
#include "window/ViewWords.hpp"

using namespace tarsel;

TEST(FieldSplit, OpensAndClosesOnlyWhenAskedForTheOtherState) {
    FieldSplit split(new QWidget, new QWidget);  // the split owns its items
    split.resize(1200, 750);
    split.show();
    std::vector<std::string> calls;
    split.beforeToggle = [&] { calls.push_back("before"); };
    split.onInspectorToggled = [&](bool shown) { calls.push_back(shown ? "shown" : "hidden"); };

    split.setInspectorShown(false, true);  // already collapsed: nothing runs
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(split.toggleTitle(), "Show Inspector");

    split.setReduceMotion(true);  // asked to animate, but reduced motion opens at once
    split.setInspectorShown(true, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"before", "shown"}));
    EXPECT_EQ(split.sizes().value(1), FieldSplit::inspectorWidth);
    EXPECT_EQ(split.toggleTitle(), "Hide Inspector");
    split.setInspectorShown(true, false);
    EXPECT_EQ(calls.size(), 2u);

    split.setReduceMotion(false);
    split.toggleInspector();  // animated close
    EXPECT_EQ(calls.back(), "hidden");
    EXPECT_TRUE(QTest::qWaitFor([&] { return split.sizes().value(1) == 0; }, 2000));
    EXPECT_GE(split.sizes().value(0), split.width() - split.handleWidth());
}

TEST(ViewWords, TheCurrentWordIsBrightUnderlinedAndNamedAndGapsLetClicksThrough) {
    QWidget below;
    below.resize(800, 200);
    int belowClicks = 0;
    struct Catcher : QObject {
        int *count;
        bool eventFilter(QObject *, QEvent *e) override {
            if (e->type() == QEvent::MouseButtonPress) ++*count;
            return false;
        }
    } catcher;
    catcher.count = &belowClicks;
    below.installEventFilter(&catcher);
    ViewWords words(&below);
    words.resize(800, 200);
    below.show();
    std::vector<Section> chosen;
    words.onSelect = [&](Section s) { chosen.push_back(s); };

    EXPECT_EQ(words.label(Section::field)->accessibleName(), "Field, current view");
    EXPECT_EQ(words.label(Section::today)->accessibleName(), "Today");
    // Right to left, 22 points apart, the rightmost 22 from the edge.
    const QRect field = words.label(Section::field)->geometry(), today = words.label(Section::today)->geometry(),
                log = words.label(Section::log)->geometry();
    EXPECT_LT(field.right(), today.left());
    EXPECT_LT(today.right(), log.left());
    EXPECT_NEAR(log.right(), 800 - 22 + 2.28 + 2, 3);
    EXPECT_EQ(words.ruleRect().top(), field.height() + 20);
    EXPECT_NEAR(words.ruleRect().center().x(), field.center().x(), 3);

    words.setSection(Section::today);
    EXPECT_EQ(words.label(Section::today)->accessibleName(), "Today, current view");
    EXPECT_NEAR(words.ruleRect().center().x(), today.center().x(), 3);

    QTest::mouseClick(words.label(Section::log), Qt::LeftButton);
    EXPECT_EQ(chosen, (std::vector<Section>{Section::log}));
    // A word whose section has no view yet does not answer.
    words.setAvailable(Section::field, false);
    QTest::mouseClick(words.label(Section::field), Qt::LeftButton);
    EXPECT_EQ(chosen.size(), 1u);
    // Between the words the click goes to what lies below.
    const QPoint gap((field.right() + today.left()) / 2, field.center().y());
    QWidget *hit = below.childAt(gap);
    EXPECT_TRUE(hit == nullptr || hit == &below) << hit;
    EXPECT_FALSE(words.mask().contains(gap));
}

TEST(FieldWindow, NeverSmallerThanTheMinimumAndRemembersItsFrame) {
    QSettings().remove(FieldWindow::autosaveName);
    {
        FieldWindow window(new QWidget);
        window.placeInitially();
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_EQ(window.centralWidget()->size(), QSize(1200, 750));
        window.resize(300, 200);
        EXPECT_GE(window.width(), FieldWindow::minimumWidth);
        EXPECT_GE(window.height(), FieldWindow::minimumHeight);
        window.resize(900, 620);
        QTest::qWait(50);
    }
    FieldWindow again(new QWidget);
    again.placeInitially();
    EXPECT_EQ(again.size(), QSize(900, 620));
    // Zoom In answers Ctrl++ and Ctrl+= with one visible item.
    EXPECT_TRUE(again.zoomIn->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Equal)));
    EXPECT_TRUE(again.zoomIn->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_Plus)));
    QSettings().remove(FieldWindow::autosaveName);
}
