#include "labels/FieldOverlayView.hpp"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>
#include <cmath>

namespace tarsel {
namespace {

// One grain dot, centred in a 3 × 3-point tile.
void paintGrainTile(QPainter &painter, QPointF origin) {
    QRadialGradient dot(origin + QPointF(1.5, 1.5), 0.6);
    const QColor ink = QColor::fromRgbF(230 / 255.f, 227 / 255.f, 219 / 255.f, 0.05f);
    dot.setColorAt(0, ink);
    dot.setColorAt(5.0 / 6.0, ink);
    dot.setColorAt(1, QColor::fromRgbF(230 / 255.f, 227 / 255.f, 219 / 255.f, 0));
    painter.fillRect(QRectF(origin, QSizeF(3, 3)), dot);
}

// Tiles per repeat so that a repeat is (nearly) a whole number of pixels at this ratio,
// which keeps every dot the same through the whole area.
int tilesPerRepeat(double ratio) {
    int best = 1;
    double bestError = 1;
    for (int n = 1; n <= 20; ++n) {
        const double pixels = 3 * n * ratio;
        const double error = std::abs(pixels - std::round(pixels));
        if (error < bestError - 1e-9) best = n, bestError = error;
        if (error < 1e-6) break;
    }
    return best;
}

}  // namespace

FieldOverlayView::FieldOverlayView(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
}

QImage FieldOverlayView::render(QSize size, double ratio) {
    if (size.isEmpty() || !(ratio > 0)) return {};
    const double w = size.width(), h = size.height();
    QImage image(int(std::ceil(w * ratio)), int(std::ceil(h * ratio)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);

    // Grain: one repeat drawn dot by dot, then tiled across in device pixels.
    const int tiles = tilesPerRepeat(ratio);
    const int repeatPixels = std::max(1, int(std::lround(3 * tiles * ratio)));
    QImage repeat(repeatPixels, repeatPixels, QImage::Format_ARGB32_Premultiplied);
    repeat.fill(Qt::transparent);
    {
        QPainter painter(&repeat);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(repeatPixels / (3.0 * tiles), repeatPixels / (3.0 * tiles));
        for (int y = 0; y < tiles; ++y)
            for (int x = 0; x < tiles; ++x) paintGrainTile(painter, QPointF(3 * x, 3 * y));
    }

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(image.rect(), QBrush(repeat));
    painter.scale(ratio, ratio);

    // Vignette: an ellipse about a point a little left of and below the centre.
    QRadialGradient vignette(QPointF(0, 0), 1);
    vignette.setColorAt(0, QColor(3, 3, 5, 0));
    vignette.setColorAt(0.42, QColor(3, 3, 5, 0));
    vignette.setColorAt(1, QColor::fromRgbF(3 / 255.f, 3 / 255.f, 5 / 255.f, 0.9f));
    vignette.setSpread(QGradient::PadSpread);
    QBrush vignetteBrush(vignette);
    vignetteBrush.setTransform(QTransform::fromTranslate(0.44 * w, 0.56 * h).scale(0.96 * w, 0.82 * h));
    painter.fillRect(QRectF(0, 0, w, h), vignetteBrush);

    // Top fade, so the summary and leaders read against the top edge.
    QLinearGradient top(0, 0, 0, 0.16 * h);
    top.setColorAt(0, QColor::fromRgbF(6 / 255.f, 8 / 255.f, 11 / 255.f, 0.7f));
    top.setColorAt(1, QColor::fromRgbF(6 / 255.f, 8 / 255.f, 11 / 255.f, 0));
    painter.fillRect(QRectF(0, 0, w, 0.16 * h), top);
    painter.end();

    image.setDevicePixelRatio(ratio);
    return image;
}

void FieldOverlayView::paintEvent(QPaintEvent *event) {
    const double ratio = devicePixelRatioF();
    if (cache_.isNull() || cache_.devicePixelRatio() != ratio || cacheSize_ != size()) {
        cache_ = render(size(), ratio);
        cacheSize_ = size();
    }
    if (cache_.isNull()) return;
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const QRect dirty = event->rect();
    const QRectF source(dirty.x() * ratio, dirty.y() * ratio, dirty.width() * ratio, dirty.height() * ratio);
    painter.drawImage(QRectF(dirty), cache_, source);
}

}  // namespace tarsel
