// The launch view in a real QApplication: which calls move it from which phase, what
// each phase shows once settled, the animated path, the instant one under reduced
// motion, and the rows it reveals from the middle.
#include <gtest/gtest.h>

#include <QTest>
#include <functional>

#include "labels/Mono.hpp"
#include "readout/LaunchView.hpp"

using namespace tarsel;
using Phase = LaunchView::Phase;

namespace {

// A named sequence of calls, applied in order to a new view, and the phase it must end in.
struct Steps {
    const char *name;
    std::vector<void (LaunchView::*)()> calls;
    Phase phase;
};

TEST(LaunchViewPhases, OnlyTheAllowedCallsMoveIt) {
    // Before start, every other call leaves the view idle. A second start changes nothing. Once
    // observed or withdrawn, later calls do not move it: observed stays observed and withdrawn
    // stays withdrawn.
    const Steps table[] = {
        {"created", {}, Phase::idle},
        {"collecting before start", {&LaunchView::collecting}, Phase::idle},
        {"observed before start", {&LaunchView::observed}, Phase::idle},
        {"withdraw before start", {&LaunchView::withdraw}, Phase::idle},
        {"start", {&LaunchView::start}, Phase::starting},
        {"start twice", {&LaunchView::start, &LaunchView::start}, Phase::starting},
        {"collecting", {&LaunchView::start, &LaunchView::collecting}, Phase::collecting},
        {"observed while starting", {&LaunchView::start, &LaunchView::observed}, Phase::observed},
        {"observed while collecting", {&LaunchView::start, &LaunchView::collecting, &LaunchView::observed},
         Phase::observed},
        {"a Core error while collecting",
         {&LaunchView::start, &LaunchView::collecting, &LaunchView::withdraw}, Phase::withdrawn},
        {"observed after withdrawing",
         {&LaunchView::start, &LaunchView::collecting, &LaunchView::withdraw, &LaunchView::observed},
         Phase::withdrawn},
        {"collecting after observed", {&LaunchView::start, &LaunchView::observed, &LaunchView::collecting},
         Phase::observed},
        {"start again after observed", {&LaunchView::start, &LaunchView::observed, &LaunchView::start},
         Phase::observed},
    };
    for (const Steps &steps : table) {
        SCOPED_TRACE(steps.name);
        LaunchView view;
        // Reduced motion makes each call settle at once, so the phase read right after the calls
        // is final.
        view.setReduceMotion(true);
        view.resize(400, 300);
        // Calls each member function through its pointer on this view.
        for (auto call : steps.calls) (view.*call)();
        EXPECT_EQ(view.phase(), steps.phase);
    }
}

class Launch : public testing::Test {
protected:
    // The view is shown and waits until it is exposed, so its timers, resizing and rendering run
    // as they would in a real window.
    void SetUp() override {
        Mono::registerBundled(QStringLiteral(TARSEL_BUNDLE "/Resources/Fonts"));
        view.resize(600, 400);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    LaunchView view;
};

TEST_F(Launch, UnderReducedMotionEveryStateIsImmediate) {
    view.setReduceMotion(true);
    // Before anything starts, the view passes mouse events through and shows neither label nor
    // overlay.
    EXPECT_TRUE(view.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(view.labelOpacity(), 0);
    EXPECT_EQ(view.overlayOpacity(), 0);

    view.start();
    EXPECT_FALSE(view.animating());
    EXPECT_EQ(view.ruleOpacity(), 1);
    EXPECT_EQ(view.ruleWidth(), 600);
    EXPECT_EQ(view.labelOpacity(), 1) << "the label shows at once";
    // The rule is 2 high and centred on the middle of the 400-high view: 400 / 2 − 1 = 199. The
    // label's bottom sits 11 above that middle.
    EXPECT_EQ(view.ruleRect(), QRectF(0, 199, 600, 2));
    const QRectF label = view.labelRect();
    EXPECT_NEAR(label.center().x(), 300, 0.5);
    EXPECT_EQ(label.bottom(), 200 - 11);

    view.collecting();
    EXPECT_FALSE(view.animating());
    EXPECT_EQ(view.labelOpacity(), 0);
    EXPECT_EQ(view.ruleOpacity(), 0);
    EXPECT_EQ(view.ruleTint(), 1);
    EXPECT_EQ(view.rowsOpacity(), 1);
    // The reveal reaches half the height plus 90: 200 + 90 = 290.
    EXPECT_EQ(view.revealHalfHeight(), 200 + 90);
    EXPECT_EQ(view.overlayOpacity(), 1);
    EXPECT_EQ(view.laidSize(), QSize(600, 400));

    // After the resize the rows are laid out again at 700 by 500, and the reveal becomes 250 + 90
    // = 340.
    view.resize(700, 500);
    EXPECT_EQ(view.laidSize(), QSize(700, 500)) << "a size change while collecting redraws the rows";
    EXPECT_EQ(view.revealHalfHeight(), 250 + 90);

    view.observed();
    EXPECT_FALSE(view.animating());
    EXPECT_EQ(view.rowsOpacity(), 0);
    EXPECT_EQ(view.ruleOpacity(), 0);
    EXPECT_EQ(view.labelOpacity(), 0);
    EXPECT_EQ(view.overlayOpacity(), 0);
    EXPECT_FALSE(view.overlay()->isVisibleTo(&view));
}

TEST_F(Launch, TheAnimatedPathSettlesWhereTheInstantOneJumps) {
    // Without reduced motion the rule starts narrower than the view and the label stays hidden.
    // Both reach their final values only once the animation ends; each wait gives up after 3
    // seconds.
    view.start();
    EXPECT_TRUE(view.animating());
    EXPECT_EQ(view.ruleOpacity(), 1);
    EXPECT_LT(view.ruleWidth(), 600);
    EXPECT_EQ(view.labelOpacity(), 0) << "the label waits for the rule";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.animating(); }, 3000));
    EXPECT_EQ(view.ruleWidth(), 600);
    EXPECT_EQ(view.labelOpacity(), 1);

    view.collecting();
    EXPECT_TRUE(view.animating());
    EXPECT_EQ(view.revealHalfHeight(), 0) << "the band starts closed at the middle";
    EXPECT_EQ(view.rowsOpacity(), 1);
    EXPECT_EQ(view.ruleOpacity(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.animating(); }, 3000));
    EXPECT_EQ(view.revealHalfHeight(), 290);
    EXPECT_EQ(view.ruleOpacity(), 0);
    EXPECT_EQ(view.ruleTint(), 1);
    EXPECT_EQ(view.labelOpacity(), 0);
    EXPECT_EQ(view.overlayOpacity(), 1);

    view.withdraw();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.animating(); }, 3000));
    EXPECT_EQ(view.rowsOpacity(), 0);
    EXPECT_EQ(view.overlayOpacity(), 0);
}

// Withdrawing straight after start must cancel the label that would follow the rule. After 700 ms
// it is still hidden and nothing is animating.
TEST_F(Launch, TheLabelStaysAwayWhenTheLaunchEndsFirst) {
    view.start();
    view.withdraw();
    QTest::qWait(700);
    EXPECT_EQ(view.labelOpacity(), 0);
    EXPECT_FALSE(view.animating());
}

// Alpha of the rows at a point, in the view's own painting.
int alphaAt(const QImage &image, double x, double y) {
    // Converts a point in the view's coordinates to device pixels using the image's own pixel
    // ratio.
    const double r = image.devicePixelRatio();
    return qAlpha(image.pixel(int(x * r), int(y * r)));
}

TEST_F(Launch, RowsSpreadFromTheMiddle) {
    view.start();
    view.collecting();  // animated: the band is closed at this instant
    // 1200 by 800 at ratio 2 covers the whole 600 by 400 view.
    QImage shot(1200, 800, QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(2);
    shot.fill(Qt::transparent);
    view.render(&shot, QPoint(), QRegion(), QWidget::DrawWindowBackground);

    // Rows lie at y = 6.5 + 9i; find ink on the row nearest the middle and none far away.
    const auto rowHasInk = [&](int i) {
        // Takes the highest alpha along the row, sampling every half point, which is every device
        // pixel at ratio 2.
        int ink = 0;
        for (double x = 0; x < 600; x += 0.5) ink = std::max(ink, alphaAt(shot, x, 6.5 + 9 * i));
        return ink;
    };
    // Row 22 lies at 6.5 + 9 × 22 = 204.5, the row nearest the middle at 200.
    EXPECT_GT(rowHasInk(22), 20) << "y = 204.5, next to the middle";
    EXPECT_EQ(rowHasInk(2), 0) << "y = 24.5, far outside the closed band";
    EXPECT_EQ(rowHasInk(42), 0) << "y = 384.5";
    EXPECT_LT(rowHasInk(14), rowHasInk(22)) << "y = 132.5 lies in the soft edge";
}

TEST(LaunchRows, DashedRowsEveryNinePointsAtThePixelRatio) {
    // A 100 by 40 point image at ratio 2 is 200 by 80 pixels and keeps the ratio.
    const QImage rows = LaunchView::rowsImage(QSize(100, 40), 2);
    ASSERT_EQ(rows.size(), QSize(200, 80));
    EXPECT_EQ(rows.devicePixelRatio(), 2);
    const auto inkOnPixelRow = [&](int y) {
        QString pattern;
        for (int x = 0; x < rows.width(); ++x) pattern += qAlpha(rows.pixel(x, y)) > 0 ? '#' : '.';
        return pattern;
    };
    // Row i covers device rows 12 + 18i and 13 + 18i; nothing between.
    for (int y : {0, 5, 11, 14, 20, 29, 32}) EXPECT_EQ(inkOnPixelRow(y).count('#'), 0) << y;
    // Device rows 12 and 30 belong to row 0 and row 1 (12 + 18 × 1 = 30).
    const QString first = inkOnPixelRow(12), second = inkOnPixelRow(30);
    EXPECT_GT(first.count('#'), 60);
    EXPECT_GT(first.count('.'), 60) << "dashed, not solid";
    EXPECT_NE(first, second) << "each row starts at its own phase";
    EXPECT_EQ(inkOnPixelRow(13), first);

    // An empty size or a NaN pixel ratio gives a null image instead of a drawing.
    EXPECT_TRUE(LaunchView::rowsImage(QSize(0, 40), 2).isNull());
    EXPECT_TRUE(LaunchView::rowsImage(QSize(10, 10), std::nan("")).isNull());
}

}  // namespace
