// Fades and painting of the label overlay's snapshots on the main thread.
#include "labels/LabelPainter.hpp"

#include <gtest/gtest.h>

#include <QPainter>

using namespace tarsel;

namespace {

// A premultiplied image filled with one colour, used both as label images and as the canvas.
QImage solid(QSize size, QColor color) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

// Items are 10-point white squares placed 20 points apart from x = 0, so item k covers x 20k to
// 20k + 10 with black in between. "leader" gets the leader's fade and every other key gets the
// label fade.
std::shared_ptr<const OverlaySnapshot> snapshot(std::vector<std::pair<std::string, double>> targets,
                                                bool reduceMotion = false) {
    auto s = std::make_shared<OverlaySnapshot>();
    s->reduceMotion = reduceMotion;
    double x = 0;
    for (const auto &[key, opacity] : targets) {
        OverlayItem item;
        item.key = key;
        item.image = solid({10, 10}, Qt::white);
        item.frame = QRectF(x, 0, 10, 10);
        item.opacity = opacity;
        item.fade = key == "leader" ? FieldLabelOverlay::leaderFade : FieldLabelOverlay::labelFade;
        s->items.push_back(item);
        x += 20;
    }
    return s;
}

// The ease-out curve (0, 0, 0.58, 1) at half time, solved independently.
double easeOutAtHalf() {
    // Bisects x(t) = 0.5 over 60 steps for the Bézier with control x values 0 and 0.58.
    double lo = 0, hi = 1;
    for (int i = 0; i < 60; ++i) {
        const double t = (lo + hi) / 2;
        const double x = 3 * (1 - t) * t * t * 0.58 + t * t * t;  // x(t) with x1 = 0, x2 = 0.58
        (x < 0.5 ? lo : hi) = t;
    }
    const double t = lo;
    // The y value at that t, with control y values 0 and 1.
    return 3 * (1 - t) * (1 - t) * t * 0 + 3 * (1 - t) * t * t * 1 + t * t * t;
}

}  // namespace

TEST(LabelPainter, NewLabelsFadeInWithEaseOutAndOutLinearly) {
    LabelPainter painter;
    painter.show(snapshot({{"a", 1}}), 10);
    EXPECT_EQ(painter.opacity("a", 10), 0);
    // The fade in lasts 0.18 s, so 10.09 is half its time, and the ease-out value there is above
    // one half.
    EXPECT_NEAR(painter.opacity("a", 10.09), easeOutAtHalf(), 0.01);
    EXPECT_TRUE(painter.animating(10.17));
    EXPECT_EQ(painter.opacity("a", 10.18), 1);
    EXPECT_FALSE(painter.animating(10.18));

    painter.show(snapshot({{"a", 0}}), 11);
    // The fade out is linear over 0.12 s, so it is at 0.5 after 0.06 s.
    EXPECT_NEAR(painter.opacity("a", 11.06), 0.5, 1e-6);
    EXPECT_EQ(painter.opacity("a", 11.12), 0);
}

TEST(LabelPainter, ARetargetStartsFromWhatIsShownAndAnUnchangedTargetKeepsItsFade) {
    LabelPainter painter;
    painter.show(snapshot({{"a", 1}}), 0);
    const double midway = painter.opacity("a", 0.05);
    painter.show(snapshot({{"a", 1}}), 0.05);  // the next frame, same target: no restart
    EXPECT_NEAR(painter.opacity("a", 0.09), easeOutAtHalf(), 0.01);
    painter.show(snapshot({{"a", 0.75}}), 0.05);  // a selection dims captions mid-fade
    // A new target starts from the value shown at that moment, not from where the last fade began.
    EXPECT_NEAR(painter.opacity("a", 0.05), midway, 1e-9);
    EXPECT_NEAR(painter.opacity("a", 0.05 + 0.06), midway + (0.75 - midway) / 2, 1e-6);  // falling: linear
}

TEST(LabelPainter, LeaderFadesIn012Seconds) {
    LabelPainter painter;
    painter.show(snapshot({{"leader", 1}}), 0);
    EXPECT_TRUE(painter.animating(0.119));
    EXPECT_EQ(painter.opacity("leader", 0.12), 1);
}

TEST(LabelPainter, ReducedMotionChangesOpacityAtOnce) {
    LabelPainter fromSnapshot;
    fromSnapshot.show(snapshot({{"a", 1}}, true), 0);
    EXPECT_EQ(fromSnapshot.opacity("a", 0), 1);
    EXPECT_FALSE(fromSnapshot.animating(0));

    LabelPainter fromDesktop;
    fromDesktop.show(snapshot({{"a", 1}}), 0);
    fromDesktop.setReduceMotion(true);  // running fades end where they were heading
    EXPECT_EQ(fromDesktop.opacity("a", 0.01), 1);
    // With reduced motion on, hiding the layer jumps its alpha straight to 0, whatever duration is
    // asked for.
    fromDesktop.setLabelsShown(false, 0.4, 1);
    EXPECT_EQ(fromDesktop.layerAlpha(1), 0);
}

TEST(LabelPainter, LabelLayerFadesAsAWhole) {
    LabelPainter painter;
    painter.show(snapshot({{"a", 1}}), 0);
    // The second argument is the fade's length: 0.2 s into a 0.4 s fade the layer is at 1 minus
    // the eased half.
    painter.setLabelsShown(false, 0.4, 5);
    EXPECT_TRUE(painter.animating(5.2));
    EXPECT_NEAR(painter.layerAlpha(5.2), 1 - easeOutAtHalf(), 0.01);
    EXPECT_EQ(painter.layerAlpha(5.4), 0);
    painter.setLabelsShown(true, 0, 6);
    EXPECT_EQ(painter.layerAlpha(6), 1);
}

TEST(LabelPainter, PaintsItemsAtTheirOpacityAndDropsThoseThatLeft) {
    LabelPainter painter;
    painter.show(snapshot({{"a", 1}, {"b", 0}, {"leader", 1}}, true), 0);
    QImage canvas = solid({60, 20}, Qt::black);
    {
        QPainter p(&canvas);
        painter.paint(p, 0);
    }
    EXPECT_EQ(qRed(canvas.pixel(5, 5)), 255);
    EXPECT_EQ(qRed(canvas.pixel(25, 5)), 0);  // b is transparent
    EXPECT_EQ(qRed(canvas.pixel(45, 5)), 255);

    painter.show(snapshot({{"b", 1}}, true), 1);
    // "a" is missing from the new snapshot, so its opacity drops to 0 and it is not painted.
    EXPECT_EQ(painter.opacity("a", 1), 0);
    canvas = solid({60, 20}, Qt::black);
    {
        QPainter p(&canvas);
        painter.setLabelsShown(true, 0, 1);
        painter.paint(p, 1);
    }
    // b is now the only item, so it is painted at x 0 to 10.
    EXPECT_EQ(qRed(canvas.pixel(5, 5)), 255);  // b now takes the first place
    EXPECT_EQ(qRed(canvas.pixel(25, 5)), 0);
}
