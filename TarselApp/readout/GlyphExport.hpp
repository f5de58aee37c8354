#pragma once
// The sample images of the glyphs and the menu header, light and dark, rendered at
// pixel ratio 2 whatever the display, so the files are the same on every machine.
// The caller registers the bundled fonts first.
#include <QString>

namespace tarsel {

// Writes glyphs-{light,dark}.png and menu-{live,source}-{light,dark}.png into `dir`,
// creating it; an image that cannot be rendered or written is left out.
void exportGlyphs(const QString &dir);

}  // namespace tarsel
