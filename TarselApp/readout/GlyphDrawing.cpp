/*
 * Draws the status glyphs by scaling the painter so the 18-unit design square fills the requested
 * size, then stroking shared shapes: a one-hump wave, a dot under its crest, a dotted baseline, a
 * dashed wave, a wave split in two, or a small ring. drawGlyph saves and restores the painter
 * around all of it, and the broken wave nests its own saves so each half's clip and shift stay
 * local.
 */
#include "readout/GlyphDrawing.hpp"

#include <QPainterPath>
#include <QPen>
#include <cmath>

namespace tarsel {
namespace {

// The hump runs from (1.5, 12) up to a crest at y 5.4 over x 9 and back down to (16.5, 12); y
// grows downward, so the crest sits above the ends.
QPainterPath wave() {
    QPainterPath path(QPointF(1.5, 12));
    path.cubicTo(QPointF(5, 12), QPointF(6, 5.4), QPointF(9, 5.4));
    path.cubicTo(QPointF(12, 5.4), QPointF(13, 12), QPointF(16.5, 12));
    return path;
}

QPen pen(const QColor &color, double width) {
    // Round caps and joins; the round caps also turn near-zero dashes into dots.
    QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    return pen;
}

// QPen measures dashes in pen widths; the design gives them in units.
void setDashes(QPen &pen, double on, double off) {
    // A 2.1-on, 1.9-off pattern at width 1.5 becomes 1.4 and about 1.27 pen widths.
    pen.setDashPattern({on / pen.widthF(), off / pen.widthF()});
    pen.setDashOffset(0);
}

void fillDot(QPainter &painter, const QColor &color) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // A 3.5-unit dot centred at (9, 9.3), inside the hump below its crest.
    painter.drawEllipse(QRectF(7.25, 7.55, 3.5, 3.5));
}

void strokeWave(QPainter &painter, const QPen &pen) {
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(wave());
}

// A wave broken near its right end, the last piece stepped down: a source that fails.
void strokeBrokenWave(QPainter &painter, const QColor &color) {
    // The clip bands are very tall so only their left and right edges cut the wave. The left half
    // keeps x below 12.1; the right keeps 13.9 to 18.9 and is moved 1.9 units down, leaving a
    // 1.8-unit gap.
    const double tall = 100;
    painter.save();
    painter.setClipRect(QRectF(0, -tall, 12.1, 2 * tall), Qt::IntersectClip);
    strokeWave(painter, pen(color, 1.5));
    painter.restore();
    painter.save();
    painter.setClipRect(QRectF(13.9, -tall, 5, 2 * tall), Qt::IntersectClip);
    painter.translate(0, 1.9);
    strokeWave(painter, pen(color, 1.5));
    painter.restore();
}

}  // namespace

void drawGlyph(QPainter &painter, GlyphState state, const QColor &color, double size) {
    // A zero, negative or non-finite size draws nothing, so the scale below is never zero or NaN.
    if (!std::isfinite(size) || size <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Size 36 scales by 2, putting the wave's ends at x 3 and x 33.
    painter.scale(size / 18.0, size / 18.0);
    switch (state) {
    case GlyphState::work:
        strokeWave(painter, pen(color, 1.5));
        fillDot(painter, color);
        break;
    case GlyphState::quiet:
        strokeWave(painter, pen(color, 1.5));
        break;
    case GlyphState::collecting: {
        // Near-zero dashes with round caps leave a row of dots.
        QPen dots = pen(color, 1.7);
        setDashes(dots, 0.01, 3.0);
        painter.setPen(dots);
        painter.drawLine(QPointF(1.5, 12), QPointF(16.5, 12));
        break;
    }
    case GlyphState::stale: {
        QPen dashed = pen(color, 1.5);
        setDashes(dashed, 2.1, 1.9);
        strokeWave(painter, dashed);
        break;
    }
    case GlyphState::source:
        strokeBrokenWave(painter, color);
        break;
    case GlyphState::sourceWork:
        strokeBrokenWave(painter, color);
        fillDot(painter, color);
        break;
    case GlyphState::core:
        painter.setPen(pen(color, 1.4));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(6, 6, 6, 6));
        break;
    }
    painter.restore();
}

}  // namespace tarsel
