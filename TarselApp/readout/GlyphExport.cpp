/*
 * Renders the export images offscreen at a fixed pixel ratio of 2 and writes them as PNG. For each
 * of light and dark it writes a sheet of six glyphs and two menu-header samples built from canned
 * FeedReadings. canvas gives every image the same scaling, dpi and grey background. write skips
 * any image that comes out null instead of failing the export. The plain broken-wave state is not
 * on the sheet.
 */
#include "readout/GlyphExport.hpp"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <cmath>

#include "labels/Mono.hpp"
#include "readout/GlyphDrawing.hpp"
#include "readout/MenuHeader.hpp"

namespace tarsel {
namespace {

constexpr double ratio = 2;

// A blank image of w × h points at the export's pixel ratio. Its dpi is the one fonts
// are sized against, so a point of text stays a logical pixel.
QImage canvas(int w, int h, double grey) {
    // 864 × 144 points become 1728 × 288 pixels.
    QImage image(int(w * ratio), int(h * ratio), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return image;
    // Dots per metre is the dpi divided by 0.0254 metres per inch; 72 dpi, for instance, gives
    // 2835.
    const int dotsPerMeter = int(std::lround(Mono::logicalDpi() / 0.0254));
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    image.setDevicePixelRatio(ratio);
    image.fill(QColor::fromRgbF(float(grey), float(grey), float(grey)));
    return image;
}

QImage glyphSheet(bool dark) {
    // Six 144-point cells side by side; each 72-point glyph is inset 36 points, which centres it
    // in its cell.
    QImage image = canvas(864, 144, dark ? 0.16 : 0.93);
    if (image.isNull()) return image;
    QPainter painter(&image);
    const GlyphState states[] = {GlyphState::work,       GlyphState::quiet, GlyphState::collecting,
                                 GlyphState::stale,      GlyphState::sourceWork, GlyphState::core};
    for (int i = 0; i < 6; ++i) {
        painter.save();
        // Cell origins step 144 points per index; save and restore keep the translations from
        // adding up.
        painter.translate(36 + 144 * i, 36);
        drawGlyph(painter, states[i], dark ? Qt::white : Qt::black, 72);
        painter.restore();
    }
    return image;
}

QImage menuSample(const FeedReading &reading, bool dark) {
    QImage image = canvas(300, 44, dark ? 0.2 : 0.96);
    if (image.isNull()) return image;
    MenuHeader header(reading, dark ? QColor(Qt::white) : QColor(Qt::black));
    // Lets the header lay out and render without ever appearing as a window.
    header.setAttribute(Qt::WA_DontShowOnScreen);
    QPainter painter(&image);
    // An empty region renders the whole widget, children included, at the image's origin.
    header.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Fixed readings, so the samples come out the same on every run.
FeedReading liveSample() {
    FeedReading reading;
    reading.state = FeedState::live;
    reading.glyph = GlyphState::work;
    reading.spans = {{"FIELD \u2014 LIVE", false}};
    reading.fieldShown = true;
    reading.observed = "OBSERVED 14:32:05";
    reading.sources = "7 SOURCES";
    return reading;
}

FeedReading sourceSample() {
    FeedReading reading;
    reading.state = FeedState::sourceError;
    reading.glyph = GlyphState::sourceWork;
    reading.spans = {{"FIELD \u2014 LIVE \u00b7 SOURCE FAILING \u2014 ", false}, {"CODEX", true}};
    reading.fieldShown = true;
    reading.observed = "OBSERVED 14:32:05";
    reading.sources = "6 / 7 SOURCES";
    return reading;
}

void write(const QImage &image, const QDir &dir, const QString &name) {
    if (image.isNull()) return;
    // A failed save is not reported; the file is simply missing.
    image.save(dir.filePath(name), "PNG");
}

}  // namespace

void exportGlyphs(const QString &path) {
    // mkpath creates missing parents and succeeds if the path already exists; its result is not
    // checked, so a failure only shows as missing files.
    QDir().mkpath(path);
    const QDir dir(path);
    for (const bool dark : {false, true}) {
        const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
        write(glyphSheet(dark), dir, QStringLiteral("glyphs-%1.png").arg(look));
        write(menuSample(liveSample(), dark), dir, QStringLiteral("menu-live-%1.png").arg(look));
        write(menuSample(sourceSample(), dark), dir, QStringLiteral("menu-source-%1.png").arg(look));
    }
}

}  // namespace tarsel
