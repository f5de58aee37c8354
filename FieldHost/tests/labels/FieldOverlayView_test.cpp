// The still decoration over the FIELD: grain, vignette and top fade.
#include "labels/FieldOverlayView.hpp"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

using namespace tarsel;

namespace {
int alphaAt(const QImage &image, double x, double y, double ratio) {
    return qAlpha(image.pixel(int(x * ratio), int(y * ratio)));
}
}  // namespace

TEST(FieldOverlayView, DarkensEdgesAndTopAndLeavesTheMiddleToTheGrain) {
    for (const double ratio : {1.0, 1.25, 2.0}) {
        SCOPED_TRACE(ratio);
        const QImage image = FieldOverlayView::render({600, 400}, ratio);
        ASSERT_EQ(image.size(), QSize(int(std::ceil(600 * ratio)), int(std::ceil(400 * ratio))));
        EXPECT_EQ(image.devicePixelRatio(), ratio);
        // The vignette: an ellipse about (0.44 w, 0.56 h) with radii (0.96 w, 0.82 h), clear
        // to 0.42 of the way out, then rising to 0.9 (the grain adds at most a few steps).
        for (const auto &[x, y] : {std::pair{598.0, 398.0}, {10.0, 390.0}, {590.0, 230.0}}) {
            const double r = std::hypot((x - 264) / 576, (y - 224) / 328);
            const double expected = 255 * 0.9 * std::clamp((r - 0.42) / 0.58, 0.0, 1.0);
            EXPECT_NEAR(alphaAt(image, x, y, ratio), expected, 16) << x << ", " << y;
        }
        // Along the top, the fade adds to the vignette; below 16 % of the height it is gone.
        EXPECT_GT(alphaAt(image, 264, 1, ratio), alphaAt(image, 264, 80, ratio) + 100);
        // Around the vignette's centre only the grain: faint dots every 3 points, nothing between.
        int dots = 0, gaps = 0;
        for (int k = 0; k < 10; ++k) {
            const double x = 264 + 3 * k, y = 225;
            dots += alphaAt(image, x + 1.5, y + 1.5, ratio) > 0;
            gaps += alphaAt(image, x + 0.1, y + 0.1, ratio) > 0;
            EXPECT_LE(alphaAt(image, x + 1.5, y + 1.5, ratio), 14);
        }
        EXPECT_EQ(dots, 10);
        EXPECT_EQ(gaps, 0);
    }
    EXPECT_TRUE(FieldOverlayView::render({0, 300}, 1).isNull());
}

TEST(FieldOverlayView, PaintsFromItsCacheAndLetsTheMouseThrough) {
    FieldOverlayView view;
    view.resize(320, 200);
    EXPECT_TRUE(view.testAttribute(Qt::WA_TransparentForMouseEvents));
    QImage first = view.grab().toImage();
    QImage second = view.grab().toImage();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.size(), QSize(320, 200) * view.devicePixelRatio());
    view.resize(100, 50);
    EXPECT_EQ(view.grab().size(), QSize(100, 50) * view.devicePixelRatio());
}
