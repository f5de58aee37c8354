// The monospaced type: bundled faces when present, the system's fixed-pitch font otherwise.
#include "labels/Mono.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QTemporaryDir>
#include <cmath>

using namespace tarsel;

TEST(Mono, WithoutBundledFontsFallsBackToTheSystemMonospaceAtTheSameSizeAndWeight) {
    QTemporaryDir empty;
    EXPECT_TRUE(Mono::registerBundled(empty.path()).isEmpty());
    EXPECT_TRUE(Mono::registerBundled("/nonexistent/Fonts").isEmpty());
    EXPECT_FALSE(Mono::bundled());

    const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (const auto &[size, weight] : {std::pair{10.0, Mono::Weight::regular}, {9.5, Mono::Weight::medium}}) {
        const QFont font = Mono::font(size, weight);
        EXPECT_EQ(font.family(), system.family());
        // Every glyph as wide as the next (some monospaced faces do not set the fixed-pitch flag).
        const QFontMetricsF metrics(font);
        EXPECT_DOUBLE_EQ(metrics.horizontalAdvance("iiiiiiii"), metrics.horizontalAdvance("MMMMMMMM"));
        EXPECT_EQ(font.weight(), weight == Mono::Weight::medium ? QFont::Medium : QFont::Normal);
        // A design point is one logical pixel.
        EXPECT_NEAR(font.pointSizeF() * Mono::logicalDpi() / 72, size, 1e-6);
    }
}

TEST(Mono, FilesThatAreNotFontsAreSkipped) {
    QTemporaryDir dir;
    for (const char *name : {"IBMPlexMono-Regular.woff2", "IBMPlexMono-Medium.woff2"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("wOF2 but not really a font");
    }
    EXPECT_TRUE(Mono::registerBundled(dir.path()).isEmpty());
    EXPECT_FALSE(Mono::bundled());
}

TEST(Mono, TextTracksBySizeAndMeasuresInWholePoints) {
    const MonoText text = Mono::text("2 AGENTS", 13, 0.14, Mono::Weight::medium, Qt::red);
    EXPECT_EQ(text.font.letterSpacingType(), QFont::AbsoluteSpacing);
    EXPECT_NEAR(text.font.letterSpacing(), 1.82, 1.0 / 64);  // QFont keeps 1/64 of a pixel
    EXPECT_EQ(text.color, QColor(Qt::red));

    const QSize measured = Mono::measure(text);
    const QFontMetricsF metrics(text.font);
    EXPECT_EQ(measured.width(), int(std::ceil(metrics.horizontalAdvance(text.string))));
    EXPECT_EQ(measured.height(), int(std::ceil(metrics.ascent() + metrics.descent())));
    // Tracking widens the line: eight characters, each 1.82 points further apart.
    const QSize plain = Mono::measure(Mono::text("2 AGENTS", 13, 0, Mono::Weight::medium, Qt::red));
    EXPECT_NEAR(measured.width() - plain.width(), 8 * 1.82, 2);
}
