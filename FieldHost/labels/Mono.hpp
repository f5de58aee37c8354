#pragma once
// The one monospaced type of the FIELD and the application's own views: the bundled
// faces when the bundle has them, else the system's fixed-pitch font. Sizes are in
// points of the design, which are logical pixels here, whatever the screen's dpi.
// The font record is shared by the render thread (labels) and the main thread
// (views), so it lives under a lock.
#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>
#include <QStringList>

namespace tarsel {

// A run of text ready to draw or measure: the font (tracking included) and its colour.
struct MonoText {
    QString string;
    QFont font;
    QColor color;
};

class Mono {
public:
    enum class Weight { regular, medium };

    // Registers every *.woff2 in `fontsDir` for this process; a file whose name says
    // "Medium" serves the medium weight, any other the regular one. Returns the
    // recorded family names, sorted. Safe to call again.
    static QStringList registerBundled(const QString &fontsDir);
    // Whether a bundled regular face was recorded.
    static bool bundled();

    static QFont font(double size, Weight weight);
    // Kern = size × tracking, in points.
    static MonoText text(const QString &string, double size, double tracking, Weight weight, const QColor &color);
    // (ceil(width), ceil(ascent + descent)) in points.
    static QSize measure(const MonoText &text);

    // The dpi fonts are sized against: the primary screen's logical dpi, 96 without one.
    // Images that text is drawn into use it too, so a point stays one logical pixel.
    static double logicalDpi();
};

}  // namespace tarsel
