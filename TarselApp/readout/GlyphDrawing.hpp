#pragma once
// The seven status glyphs, drawn from one 18-unit design square (y down) so the
// readout, the tray icon and the exported samples show exactly the same marks.
#include <QColor>
#include <QPainter>

#include "GlyphState.hpp"

namespace tarsel {

// Draws `state` in `color` into the size × size square at the painter's origin.
// The painter's state is left as it was found.
void drawGlyph(QPainter &painter, GlyphState state, const QColor &color, double size);

}  // namespace tarsel
