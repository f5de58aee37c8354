#pragma once
// What covers the FIELD while the Core starts and collects: a blue rule draws across
// the middle, a small label fades in above it, then rows of dashes spread out from the
// middle, and everything fades once the first observation shows the FIELD (or the Core
// fails). It never takes input. Under reduced motion every change is immediate.
//
// Timings the design leaves open (the rule's tint, the overlay's fades) use the
// common ease (0.25, 0.1, 0.25, 1).
#include <QImage>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <array>

#include "labels/FieldOverlayView.hpp"

class QGraphicsOpacityEffect;

namespace tarsel {

class LaunchView : public QWidget {
    Q_OBJECT
public:
    enum class Phase { idle, starting, collecting, observed, withdrawn };

    explicit LaunchView(QWidget *parent = nullptr);

    Phase phase() const { return phase_; }
    // idle → starting.
    void start();
    // starting → collecting.
    void collecting();
    // starting or collecting → observed.
    void observed();
    // starting or collecting → withdrawn.
    void withdraw();

    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }
    FieldOverlayView *overlay() const { return overlay_; }

    // What is drawn now, in points and opacities (for tests and the window's checks).
    double ruleOpacity() const { return value(ruleOpacity_); }
    double ruleWidth() const { return value(ruleGrowth_) * width(); }
    // 0 while the rule is accent blue, 1 once it has turned to ink.
    double ruleTint() const { return value(ruleTint_); }
    double labelOpacity() const { return value(labelOpacity_); }
    double rowsOpacity() const { return value(rowsOpacity_); }
    double overlayOpacity() const { return value(overlayOpacity_); }
    double revealHalfHeight() const { return value(spread_) * (height() / 2.0 + 90); }
    bool animating() const;
    QSize laidSize() const { return laidSize_; }
    QRectF ruleRect() const;
    QRectF labelRect() const;

    // The dashed rows for a w × h point area at a pixel ratio.
    static QImage rowsImage(QSize size, double ratio);
    // The launch label at the painter's origin; its size in points.
    static QSizeF labelSize();
    static void paintLabel(QPainter &painter);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    enum Channel { ruleGrowth_, ruleTint_, ruleOpacity_, labelOpacity_, rowsOpacity_, spread_, overlayOpacity_, channelCount_ };
    struct Track {
        double value = 0;
        QVariantAnimation *animation = nullptr;
    };

    double value(Channel channel) const { return tracks_[channel].value; }
    void set(Channel channel, double value);
    void animate(Channel channel, double from, double to, double seconds, const QEasingCurve &curve);
    void animate(Channel channel, double to, double seconds, const QEasingCurve &curve);
    void changed(Channel channel);
    void revealLabel();
    void drawRows();
    double pixelRatio() const;
    void paintRows(QPainter &painter);

    friend class LaunchMarks;

    Phase phase_ = Phase::idle;
    bool reduceMotion_ = false;
    std::array<Track, channelCount_> tracks_;
    FieldOverlayView *overlay_;
    QGraphicsOpacityEffect *overlayEffect_;
    QWidget *marks_;
    QTimer labelDelay_;
    QImage rows_;
    QSize laidSize_;
};

}  // namespace tarsel
