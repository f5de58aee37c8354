/*
 * Holds a glyph state and colour, repaints only when either changes, and draws the glyph into a
 * square as wide as the widget.
 */
#include "readout/GlyphView.hpp"

#include <QPainter>

#include "readout/GlyphDrawing.hpp"

namespace tarsel {

GlyphView::GlyphView(QWidget *parent)
    : QWidget(parent), color_(QColor::fromRgbF(230 / 255.f, 227 / 255.f, 219 / 255.f, 0.82f)) {
    // Mouse events pass through to whatever lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
}

void GlyphView::setState(GlyphState state) {
    if (state == state_) return;
    state_ = state;
    update();
}

void GlyphView::setColor(const QColor &color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void GlyphView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    // Sized by width alone: a taller widget leaves space below, and a shorter one cuts the glyph
    // off.
    drawGlyph(painter, state_, color_, width());
}

}  // namespace tarsel
