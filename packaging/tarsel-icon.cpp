// tarsel-icon: renders the application icon as PNGs for the hicolor theme, drawing
// the shapes of org.tarsel.Tarsel.svg with QPainter (so no SVG renderer is needed at
// build time).
//   tarsel-icon OUT_DIR SIZE...   writes OUT_DIR/<S>x<S>/apps/org.tarsel.Tarsel.png
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

QImage renderIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double px = size / 128.0;  // one design unit in pixels
    p.scale(px, px);

    QLinearGradient plate(0, 8, 0, 120);
    plate.setColorAt(0, QColor(0x26, 0x2a, 0x31));
    plate.setColorAt(1, QColor(0x12, 0x14, 0x18));
    p.setPen(Qt::NoPen);
    p.setBrush(plate);
    p.drawRoundedRect(QRectF(8, 8, 112, 112), 24, 24);
    QColor ink(0xe6, 0xe3, 0xdb);
    QColor rim = ink;
    rim.setAlphaF(0.12f);
    p.setPen(QPen(rim, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(9, 9, 110, 110), 23, 23);

    // The status glyph in its own 18-unit square.
    p.translate(24, 25.33);
    const double glyph = 80.0 / 18.0;
    p.scale(glyph, glyph);
    QPainterPath wave(QPointF(1.5, 12));
    wave.cubicTo(QPointF(5, 12), QPointF(6, 5.4), QPointF(9, 5.4));
    wave.cubicTo(QPointF(12, 5.4), QPointF(13, 12), QPointF(16.5, 12));
    // At the small sizes the wave would fall under one pixel wide; keep it at least 1.3 px.
    const double width = std::max(1.5, 1.3 / (px * glyph));
    p.setPen(QPen(ink, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(wave);
    const double radius = std::max(1.75, 1.2 / (px * glyph));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x5c, 0x74, 0xff));
    p.drawEllipse(QPointF(9, 9.3), radius, radius);
    return image;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tarsel-icon OUT_DIR SIZE...\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 8 || size > 1024) {
            std::fprintf(stderr, "tarsel-icon: %s is not an icon size\n", argv[i]);
            return 2;
        }
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
        const QString file = dir + "/org.tarsel.Tarsel.png";
        if (!QDir().mkpath(dir) || !renderIcon(size).save(file, "PNG")) {
            std::fprintf(stderr, "tarsel-icon: could not write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
