/*
 * Runs the launch animation as a phase machine that goes from idle to starting, then collecting,
 * and ends in observed or withdrawn; each step is ignored outside the phases it expects. Every
 * animated quantity is a channel with its own QVariantAnimation. set jumps a channel and animate
 * tweens it, and both feed changed, which pushes the value to the overlay's opacity effect, to
 * this widget's repaint of the dashed rows, or to the LaunchMarks child that draws the rule and
 * label. The rows are drawn once into an image and shown in a band about the vertical middle with
 * gradient edges. Reduced motion turns every tween into an immediate jump.
 */
#include "readout/LaunchView.hpp"

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "labels/Mono.hpp"
#include "readout/ReadoutColors.hpp"

namespace tarsel {
namespace {

// A single cubic segment from (0,0) to (1,1) with the two given control points, the same form as
// CSS cubic-bezier.
QEasingCurve bezier(double x1, double y1, double x2, double y2) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve;
}

const QEasingCurve &drawOut() {
    // Each curve is built once on first use and then shared.
    static const QEasingCurve curve = bezier(0.2, 0.7, 0.2, 1.0);
    return curve;
}
const QEasingCurve &inOut() {
    static const QEasingCurve curve = bezier(0.42, 0, 0.58, 1);
    return curve;
}
const QEasingCurve &easeOut() {
    static const QEasingCurve curve = bezier(0, 0, 0.58, 1);
    return curve;
}
const QEasingCurve &settle() {
    static const QEasingCurve curve = bezier(0.25, 0.1, 0.25, 1);
    return curve;
}

MonoText labelWord() { return Mono::text(QStringLiteral("HALVERD"), 9, 0.24, Mono::Weight::regular, ReadoutColors::accentBlue()); }
MonoText labelName() {
    return Mono::text(QStringLiteral("\u2014 Tarsel"), 9, 0.24, Mono::Weight::regular, ReadoutColors::ink(0.36));
}

// Blends each RGBA component linearly: t 0 gives a, 1 gives b, 0.5 the midpoint.
QColor mix(const QColor &a, const QColor &b, double t) {
    const auto lerp = [t](double x, double y) { return x + (y - x) * t; };
    return QColor::fromRgbF(float(lerp(a.redF(), b.redF())), float(lerp(a.greenF(), b.greenF())),
                            float(lerp(a.blueF(), b.blueF())), float(lerp(a.alphaF(), b.alphaF())));
}

}  // namespace

// The rule and the label, above the overlay's grain and vignette.
class LaunchMarks : public QWidget {
public:
    // Created after the overlay, so as a later sibling it stacks above it and covers the whole
    // view.
    explicit LaunchMarks(LaunchView *view) : QWidget(view), view_(view) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Skipped while invisible or zero-width, so nothing shows before the rule starts growing.
        if (view_->ruleOpacity() > 0 && view_->ruleWidth() > 0) {
            painter.setOpacity(view_->ruleOpacity());
            // ruleTint blends the rule from the accent blue at 0 to ink(0.5) at 1.
            painter.fillRect(view_->ruleRect(),
                             mix(ReadoutColors::accentBlue(), ReadoutColors::ink(0.5), view_->ruleTint()));
        }
        if (view_->labelOpacity() > 0) {
            painter.setOpacity(view_->labelOpacity());
            // paintLabel draws at the origin, so the painter is moved to the label's corner first.
            painter.translate(view_->labelRect().topLeft());
            LaunchView::paintLabel(painter);
        }
    }

private:
    LaunchView *view_;
};

LaunchView::LaunchView(QWidget *parent)
    : QWidget(parent), overlay_(new FieldOverlayView(this)), overlayEffect_(new QGraphicsOpacityEffect(overlay_)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
    // The overlay starts at zero opacity and hidden; only changed shows it.
    overlayEffect_->setOpacity(0);
    overlay_->setGraphicsEffect(overlayEffect_);
    overlay_->hide();
    marks_ = new LaunchMarks(this);
    marks_->hide();

    // Each tick stores the value and calls changed. finished calls changed once more, after the
    // animation has stopped, so end-of-fade work such as dropping the rows image can see that it
    // is no longer running.
    for (int i = 0; i < channelCount_; ++i) {
        auto *animation = new QVariantAnimation(this);
        tracks_[i].animation = animation;
        const auto channel = Channel(i);
        connect(animation, &QVariantAnimation::valueChanged, this, [this, channel](const QVariant &value) {
            tracks_[channel].value = value.toDouble();
            changed(channel);
        });
        connect(animation, &QVariantAnimation::finished, this, [this, channel] { changed(channel); });
    }

    // The label follows the rule after a delay, and the timer is stopped if the launch ends first.
    labelDelay_.setSingleShot(true);
    connect(&labelDelay_, &QTimer::timeout, this, &LaunchView::revealLabel);
}

void LaunchView::start() {
    // start runs only once, from idle; later calls do nothing.
    if (phase_ != Phase::idle) return;
    phase_ = Phase::starting;
    set(ruleOpacity_, 1);
    set(ruleTint_, 0);
    set(ruleGrowth_, 0);
    // The rule grows over 0.42 s; the label fades in 0.38 s after start, or at once under reduced
    // motion.
    animate(ruleGrowth_, 1, 0.42, drawOut());
    if (reduceMotion_) revealLabel();
    else labelDelay_.start(380);
}

void LaunchView::revealLabel() {
    // If collecting began before the delay ran out, this check keeps the label hidden.
    if (phase_ == Phase::starting) animate(labelOpacity_, 1, 0.24, easeOut());
}

void LaunchView::collecting() {
    if (phase_ != Phase::starting) return;
    phase_ = Phase::collecting;
    // The rows image is drawn at the current size before any repaint needs it.
    drawRows();
    animate(labelOpacity_, 0, 0.24, easeOut());
    animate(ruleTint_, 1, 0.4, settle());
    set(rowsOpacity_, 1);
    set(spread_, 1);
    set(ruleOpacity_, 0);
    // The rule fades from full to nothing and the spread closes from 1 to 0 over 0.6 s, while the
    // overlay fades in.
    animate(spread_, 0, 1, 0.6, inOut());
    animate(ruleOpacity_, 1, 0, 0.6, inOut());
    animate(overlayOpacity_, 1, 0.6, settle());
}

void LaunchView::observed() {
    // An ending is taken once, from starting or collecting. observed fades rows, rule and label
    // over 0.4 s and the overlay over 0.24 s; withdraw swaps the two durations.
    if (phase_ != Phase::starting && phase_ != Phase::collecting) return;
    phase_ = Phase::observed;
    labelDelay_.stop();
    for (Channel channel : {rowsOpacity_, ruleOpacity_, labelOpacity_}) animate(channel, 0, 0.4, inOut());
    animate(overlayOpacity_, 0, 0.24, settle());
}

void LaunchView::withdraw() {
    if (phase_ != Phase::starting && phase_ != Phase::collecting) return;
    phase_ = Phase::withdrawn;
    labelDelay_.stop();
    for (Channel channel : {rowsOpacity_, ruleOpacity_, labelOpacity_}) animate(channel, 0, 0.24, easeOut());
    animate(overlayOpacity_, 0, 0.4, settle());
}

bool LaunchView::animating() const {
    // A pending label delay counts as animating even before any track runs.
    if (labelDelay_.isActive()) return true;
    return std::any_of(tracks_.begin(), tracks_.end(), [](const Track &track) {
        return track.animation->state() == QAbstractAnimation::Running;
    });
}

void LaunchView::set(Channel channel, double value) {
    // Stopping first keeps a running tween from overwriting the jump on its next tick.
    tracks_[channel].animation->stop();
    tracks_[channel].value = value;
    changed(channel);
}

void LaunchView::animate(Channel channel, double to, double seconds, const QEasingCurve &curve) {
    // Tweens from the channel's current value, so a change of target mid-fade carries on from
    // where it is.
    animate(channel, value(channel), to, seconds, curve);
}

void LaunchView::animate(Channel channel, double from, double to, double seconds, const QEasingCurve &curve) {
    QVariantAnimation *animation = tracks_[channel].animation;
    animation->stop();
    // Reduced motion, a non-positive duration or no change all become an immediate set, which
    // still calls changed.
    if (reduceMotion_ || seconds <= 0 || from == to) {
        set(channel, to);
        return;
    }
    // The stored value takes the start at once, so value() reads it before the first tick.
    tracks_[channel].value = from;
    animation->setStartValue(from);
    animation->setEndValue(to);
    // 0.42 s becomes 420 ms.
    animation->setDuration(int(std::lround(seconds * 1000)));
    animation->setEasingCurve(curve);
    animation->start();
}

void LaunchView::changed(Channel channel) {
    switch (channel) {
    case overlayOpacity_: {
        const double opacity = value(overlayOpacity_);
        overlayEffect_->setOpacity(opacity);
        // The effect draws offscreen; a fully opaque or hidden overlay needs none of that.
        overlayEffect_->setEnabled(opacity < 1);
        // Hidden at zero, so a faded-out overlay is not drawn at all.
        overlay_->setVisible(opacity > 0);
        break;
    }
    case rowsOpacity_:
        // Once faded out for good, the image is not needed again.
        if (value(rowsOpacity_) <= 0 && (phase_ == Phase::observed || phase_ == Phase::withdrawn) &&
            tracks_[rowsOpacity_].animation->state() != QAbstractAnimation::Running)
            rows_ = QImage();
        update();
        break;
    case spread_:
        update();
        break;
    default:
        // Hidden once nothing of it shows, so the FIELD's frames beneath do not repaint it.
        marks_->setVisible(ruleOpacity() > 0 || labelOpacity() > 0);
        marks_->update();
        break;
    }
}

double LaunchView::pixelRatio() const {
    const QWidget *top = window();
    // Without a native window there is no screen to ask, so a ratio of 2 is assumed.
    return top && top->windowHandle() ? devicePixelRatioF() : 2.0;
}

void LaunchView::drawRows() {
    rows_ = rowsImage(size(), pixelRatio());
    // laidSize_ records the size the image was drawn for, so paintRows can tell when it must be
    // redrawn.
    laidSize_ = size();
    update();
}

QImage LaunchView::rowsImage(QSize size, double ratio) {
    // An empty size or an unusable ratio gives a null image, which paintRows treats as nothing to
    // draw.
    if (size.isEmpty() || !std::isfinite(ratio) || ratio <= 0) return {};
    const double w = size.width(), h = size.height();
    // 301 × 200 points at ratio 1.5 give 452 × 300 pixels.
    QImage image(int(std::ceil(w * ratio)), int(std::ceil(h * ratio)), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return {};
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(ReadoutColors::ink(0.32), 1, Qt::CustomDashLine, Qt::FlatCap);
    // 6 on and 5 off in pen widths, which are points at width 1; the 11-point period is why the
    // offsets wrap at 11.
    pen.setDashPattern({6, 5});
    int i = 0;
    // Rows sit every 9 points from 6.5; the half point puts the 1-point line on whole pixels.
    // Lines overrun each side by 8 points so no dash ends show at the edges, and rows continue up
    // to 9 points past the bottom.
    for (double y = 6.5; y < h + 9; y += 9, ++i) {
        // Each row's dashes shift 3.7 further so rows do not line up; row 3 gets 11.1 mod 11 =
        // 0.1.
        pen.setDashOffset(std::fmod(3.7 * i, 11.0));
        painter.setPen(pen);
        painter.drawLine(QPointF(-8, y), QPointF(w + 8, y));
    }
    return image;
}

QSizeF LaunchView::labelSize() {
    const QSize word = Mono::measure(labelWord());
    const QSize name = Mono::measure(labelName());
    // 15 points for the square and its gap, then the word, a 10-point gap and the name; the height
    // is that of the taller text.
    return {15.0 + word.width() + 10 + name.width(), double(std::max(word.height(), name.height()))};
}

void LaunchView::paintLabel(QPainter &painter) {
    const MonoText word = labelWord(), name = labelName();
    const QSizeF size = labelSize();
    painter.save();
    // A 5-point square, centred vertically on the label's height.
    painter.fillRect(QRectF(0, (size.height() - 5) / 2, 5, 5), ReadoutColors::accentBlue());
    double x = 15;
    for (const MonoText &text : {word, name}) {
        // Measured against the painter's device so the ascent matches the text as drawn there.
        const QFontMetricsF metrics(text.font, painter.device());
        painter.setFont(text.font);
        painter.setPen(text.color);
        painter.drawText(QPointF(x, metrics.ascent()), text.string);
        x += Mono::measure(text).width() + 10;
    }
    painter.restore();
}

QRectF LaunchView::ruleRect() const {
    const double w = ruleWidth();
    // A 2-point-high rule at its current width, centred horizontally and straddling the rounded
    // vertical middle.
    return {width() / 2.0 - w / 2, std::round(height() / 2.0) - 1, w, 2};
}

QRectF LaunchView::labelRect() const {
    const QSizeF size = labelSize();
    // Centred horizontally, with its bottom 11 points above the rule's middle line.
    return {std::round((width() - size.width()) / 2), std::round(height() / 2.0) - 11 - size.height(), size.width(),
            size.height()};
}

void LaunchView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    overlay_->setGeometry(rect());
    marks_->setGeometry(rect());
    // The overlay and marks always track the full rect; the rows are redrawn for the new size only
    // while collecting.
    if (phase_ == Phase::collecting) drawRows();
}

void LaunchView::paintEvent(QPaintEvent *) {
    // Once the rows are fully transparent, no painter is even set up.
    if (rowsOpacity() <= 0) return;
    QPainter painter(this);
    paintRows(painter);
}

void LaunchView::paintRows(QPainter &painter) {
    // Also catches a move to a screen with another pixel ratio, which no resize reports.
    if (phase_ == Phase::collecting && (laidSize_ != size() || rows_.devicePixelRatio() != pixelRatio())) drawRows();
    if (rows_.isNull()) return;
    const double W = width(), H = height(), half = revealHalfHeight(), edge = 80;
    const double ratio = rows_.devicePixelRatio();
    painter.setOpacity(rowsOpacity());

    painter.save();
    // The band of twice the reveal half-height about the middle shows the rows at full strength.
    painter.setClipRect(QRectF(0, H / 2 - half, W, 2 * half));
    painter.drawImage(QPointF(0, 0), rows_);
    painter.restore();

    // The soft edges: the rows under each edge, faded through a gradient.
    for (const bool top : {true, false}) {
        // Each soft edge is 80 points high, above the band at the top and below it at the bottom;
        // an edge wholly outside the widget is skipped.
        const double y = top ? H / 2 - half - edge : H / 2 + half;
        if (y + edge <= 0 || y >= H) continue;
        QImage band(int(std::ceil(W * ratio)), int(std::ceil(edge * ratio)), QImage::Format_ARGB32_Premultiplied);
        if (band.isNull()) continue;
        band.setDevicePixelRatio(ratio);
        band.fill(Qt::transparent);
        QPainter bandPainter(&band);
        // The rows are copied shifted up by y, so the band holds exactly the rows behind it.
        // DestinationIn then multiplies their alpha by the gradient's, fading them out toward the
        // outer side.
        bandPainter.drawImage(QPointF(0, -y), rows_);
        bandPainter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        QLinearGradient fade(0, 0, 0, edge);
        fade.setColorAt(0, top ? Qt::transparent : Qt::black);
        fade.setColorAt(1, top ? Qt::black : Qt::transparent);
        bandPainter.fillRect(QRectF(0, 0, W, edge), fade);
        bandPainter.end();
        painter.drawImage(QPointF(0, y), band);
    }
}

}  // namespace tarsel
