// The glyphs as drawn: features of each design probed in a large rendering, the state
// words, the menu header built for a reading, and the exported sample images.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>
#include <set>

#include "labels/Mono.hpp"
#include "readout/GlyphDrawing.hpp"
#include "readout/GlyphExport.hpp"
#include "readout/MenuHeader.hpp"
#include "readout/StateWords.hpp"

using namespace tarsel;

namespace {

// A glyph at 10 pixels per design unit, black on transparent.
QImage glyphImage(GlyphState state) {
    // At 180 pixels for the glyph, one design unit is 10 pixels, so the probes' coordinates run
    // from 0 to 18. The transparent fill means any alpha the test finds was put there by
    // drawGlyph.
    QImage image(180, 180, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    drawGlyph(painter, state, Qt::black, 180);
    return image;
}

// Design units become pixels by multiplying by 10 and truncating, so (9, 5.4) reads pixel (90,
// 54). Only alpha above 128 counts as ink, which keeps faint antialiased fringes from passing as
// marks.
bool inked(const QImage &image, double x, double y) { return qAlpha(image.pixel(int(x * 10), int(y * 10))) > 128; }

// One point to test, in design units, with whether ink is expected there.
struct Probe {
    double x, y;
    bool ink;
};

// A glyph state paired with the probes its drawing must satisfy.
struct GlyphCase {
    GlyphState state;
    std::vector<Probe> probes;
};

TEST(GlyphDrawing, EachGlyphHasItsMarks) {
    // Probes shared by several glyphs. The crest and the dot lie on x = 9, and the two wave ends
    // lie on y = 12. The source glyphs have their right end lower, at y = 13.9, and must leave the
    // spot at (13, 9.6) blank.
    const Probe crest{9, 5.4, true}, dot{9, 9.3, true}, noDot{9, 9.3, false}, leftEnd{1.5, 12, true},
        rightEnd{16.5, 12, true}, rightEndStepped{16.5, 13.9, true}, gap{13, 9.6, false};
    // Collecting has no crest and no ink at x = 3, but ink at x = 4.51 and 7.52 on the same line,
    // so its marks are separate pieces. Core has ink at (9, 6) and (9, 12) with a blank point
    // between them, and nothing at the left end.
    const GlyphCase cases[] = {
        {GlyphState::work, {crest, dot, leftEnd, rightEnd}},
        {GlyphState::quiet, {crest, noDot, leftEnd, rightEnd}},
        {GlyphState::collecting, {{9, 5.4, false}, leftEnd, {3, 12, false}, {4.51, 12, true}, {7.52, 12, true}}},
        {GlyphState::source, {crest, noDot, gap, rightEndStepped, {16.5, 12, false}}},
        {GlyphState::sourceWork, {crest, dot, gap, rightEndStepped}},
        {GlyphState::core, {{9, 6, true}, {9, 12, true}, {9, 9, false}, {1.5, 12, false}}},
    };
    for (const GlyphCase &c : cases) {
        // Labels any failure inside this case with the state's raw name, so a failing probe shows
        // which glyph it came from.
        SCOPED_TRACE(std::string(rawValue(c.state)));
        const QImage image = glyphImage(c.state);
        for (const Probe &probe : c.probes)
            EXPECT_EQ(inked(image, probe.x, probe.y), probe.ink) << probe.x << ", " << probe.y;
    }
}

TEST(GlyphDrawing, CollectingIsFiveDotsAndStaleIsDashed) {
    // Counts runs of ink along one pixel row: a run starts wherever ink follows a blank pixel or
    // begins the row.
    const auto runsAlong = [](const QImage &image, int y) {
        int runs = 0;
        bool inside = false;
        for (int x = 0; x < image.width(); ++x) {
            const bool ink = qAlpha(image.pixel(x, y)) > 128;
            if (ink && !inside) ++runs;
            inside = ink;
        }
        return runs;
    };
    // Pixel row 120 is the design line y = 12, which passes through the wave ends, so five runs
    // there means five separate dots.
    EXPECT_EQ(runsAlong(glyphImage(GlyphState::collecting), 120), 5);

    // Along the wave's centre line the stale glyph has gaps; the quiet one has none.
    QPainterPath wave(QPointF(1.5, 12));
    // These are the same wave ends (1.5, 12) and (16.5, 12) and the same crest (9, 5.4) that the
    // probes above use.
    wave.cubicTo(QPointF(5, 12), QPointF(6, 5.4), QPointF(9, 5.4));
    wave.cubicTo(QPointF(12, 5.4), QPointF(13, 12), QPointF(16.5, 12));
    const auto gapsAlong = [&](const QImage &image) {
        int gaps = 0;
        // 201 evenly spaced points along the curve, each blank one counted as a gap.
        for (int i = 0; i <= 200; ++i) {
            const QPointF p = wave.pointAtPercent(i / 200.0);
            gaps += !inked(image, p.x(), p.y());
        }
        return gaps;
    };
    EXPECT_EQ(gapsAlong(glyphImage(GlyphState::quiet)), 0);
    const int gaps = gapsAlong(glyphImage(GlyphState::stale));
    // The bounds say only that some gaps exist (more than 4) while most of the 201 samples are
    // still inked (fewer than 60). This leaves room for dash length and antialiasing.
    EXPECT_GT(gaps, 4);
    EXPECT_LT(gaps, 60);
}

// Zero, negative, NaN and infinite sizes must leave every pixel untouched, so the result has to
// equal a freshly cleared image of the same format.
TEST(GlyphDrawing, NonsenseSizesDrawNothing) {
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    for (double size : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()})
        drawGlyph(painter, GlyphState::work, Qt::black, size);
    // Ends painting before the image is read for the comparison.
    painter.end();
    EXPECT_EQ(image, [] {
        QImage blank(20, 20, QImage::Format_ARGB32_Premultiplied);
        blank.fill(Qt::transparent);
        return blank;
    }());
}

// Builds a reading with only a state and, when given, a proof. Every other field keeps its
// default.
FeedReading withState(FeedState state, std::optional<std::string> proof = std::nullopt) {
    FeedReading r;
    r.state = state;
    r.proof = std::move(proof);
    return r;
}

// The active count matters only while live. A negative count reads as quiet, one is "1 running"
// and twelve is "12 running". A stale proof such as "3 MIN" is spelled out as "3 minutes ago", and
// a stale reading with no proof is just "stale". The source error ignores its count of 2.
TEST(StateWords, EveryStateInWords) {
    const struct {
        FeedReading reading;
        int active;
        const char *words;
    } table[] = {
        {withState(FeedState::starting), 0, "Tarsel, starting"},
        {withState(FeedState::collecting), 4, "Tarsel, collecting"},
        {withState(FeedState::live), 0, "Tarsel, live, quiet"},
        {withState(FeedState::live), -2, "Tarsel, live, quiet"},
        {withState(FeedState::live), 1, "Tarsel, live, 1 running"},
        {withState(FeedState::live), 12, "Tarsel, live, 12 running"},
        {withState(FeedState::stale, "12 S"), 0, "Tarsel, stale, last observed 12 seconds ago"},
        {withState(FeedState::stale, "3 MIN"), 0, "Tarsel, stale, last observed 3 minutes ago"},
        {withState(FeedState::stale, "2 H"), 0, "Tarsel, stale, last observed 2 hours ago"},
        {withState(FeedState::stale), 0, "Tarsel, stale"},
        {withState(FeedState::sourceError), 2, "Tarsel, a source is failing"},
        {withState(FeedState::coreError), 0, "Tarsel, unavailable, the Core is not running"},
    };
    for (const auto &row : table) EXPECT_EQ(stateWords(row.reading, row.active), QString::fromUtf8(row.words));
}

// A full reading whose headline has a plain span and a strong "CODEX" span, plus observed and
// sources texts. Its state is left to the caller.
FeedReading sample(FeedState state) {
    FeedReading r;
    r.state = state;
    r.glyph = GlyphState::sourceWork;
    r.spans = {{"FIELD \u2014 LIVE \u00b7 SOURCE FAILING \u2014 ", false}, {"CODEX", true}};
    r.observed = "OBSERVED 14:32:05";
    r.sources = "6 / 7 SOURCES";
    return r;
}

TEST(MenuHeader, BuiltForAReading) {
    // The header is 300 by 44. The title and the second line both start at x = 36 and are 256
    // wide, which leaves 8 at the right (36 + 256 = 292).
    MenuHeader header(sample(FeedState::sourceError), Qt::black);
    EXPECT_EQ(header.size(), QSize(300, 44));
    EXPECT_EQ(header.glyph()->geometry(), QRect(14, 7, 14, 14));
    EXPECT_EQ(header.title()->geometry(), QRect(36, 6, 256, 16));
    EXPECT_EQ(header.line()->geometry(), QRect(36, 24, 256, 14));
    EXPECT_EQ(header.glyph()->state(), GlyphState::sourceWork);
    // The title comes from the state and not from the spans: the spans say LIVE, but a source
    // error gives "SOURCE FAILING".
    EXPECT_EQ(header.title()->text(), QStringLiteral("Tarsel \u2014 SOURCE FAILING"));
    EXPECT_EQ(header.line()->text(), QStringLiteral("OBSERVED 14:32:05 \u00b7 6 / 7 SOURCES"));
    EXPECT_EQ(header.accessibleName(), QStringLiteral("Tarsel, a source is failing"));
    EXPECT_NEAR(header.title()->runs()[0].color.alphaF(), 0.9, 0.01);
    EXPECT_NEAR(header.line()->runs()[0].color.alphaF(), 0.5, 0.01);

    // Without an observed time the second line is only the sources text, with no separator. The
    // one-argument constructor still names the state, and with no active count given a live
    // reading reads as quiet.
    FeedReading partial = sample(FeedState::live);
    partial.observed.reset();
    EXPECT_EQ(MenuHeader::lineText(partial), QStringLiteral("6 / 7 SOURCES"));
    EXPECT_EQ(MenuHeader(partial).accessibleName(), QStringLiteral("Tarsel, live, quiet"));
    // Other states show the headline.
    EXPECT_EQ(MenuHeader::lineText(sample(FeedState::stale)),
              QStringLiteral("FIELD \u2014 LIVE \u00b7 SOURCE FAILING \u2014 CODEX"));
}

// Each sample is 144 points wide, so at pixel ratio 2 it is 288 pixels. Cell i starts at 288 × i,
// and the six cells fill the 1728-pixel sheet.
QImage cell(const QImage &sheet, int i) { return sheet.copy(2 * (144 * i), 0, 288, 288); }

TEST(GlyphExport, WritesSixSamplesAtPixelRatioTwo) {
    // Registers the fonts from the bundle's resource folder before anything is drawn.
    Mono::registerBundled(QStringLiteral(TARSEL_BUNDLE "/Resources/Fonts"));
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // The "nested" folder does not exist yet, so the files are only found if exportGlyphs creates
    // the folders along the path.
    const QString dir = temp.filePath(QStringLiteral("nested/samples"));
    exportGlyphs(dir);

    for (const char *look : {"light", "dark"}) {
        SCOPED_TRACE(look);
        const bool dark = QByteArray(look) == "dark";
        const QImage sheet(QDir(dir).filePath(QStringLiteral("glyphs-%1.png").arg(QLatin1String(look))));
        ASSERT_EQ(sheet.size(), QSize(1728, 288));
        // The corner pixel is background: red 237 on the light sheet and 41 on the dark one.
        EXPECT_EQ(QColor(sheet.pixel(0, 0)).red(), dark ? 41 : 237);

        std::set<QByteArray> cells;
        for (int i = 0; i < 6; ++i) {
            // Converting each cell to one format first means equal drawings give equal bytes, so
            // the set holds six entries only if no two cells match.
            const QImage c = cell(sheet, i).convertToFormat(QImage::Format_ARGB32);
            cells.insert(QByteArray(reinterpret_cast<const char *>(c.constBits()), c.sizeInBytes()));
        }
        EXPECT_EQ(cells.size(), 6u) << "six different glyphs";
        // Drawn in black on light, white on dark: the dot of `work` at its centre.
        const QColor dot(sheet.pixel(2 * (36 + 36), 2 * (36 + 37)));
        // The sample point (72, 73) in points is pixel (144, 146), in the first cell.
        EXPECT_EQ(dot.red(), dark ? 255 : 0);

        for (const char *name : {"live", "source"}) {
            const QImage menu(QDir(dir).filePath(QStringLiteral("menu-%1-%2.png").arg(QLatin1String(name), QLatin1String(look))));
            // 600 by 88 is the 300 by 44 header at pixel ratio 2.
            ASSERT_EQ(menu.size(), QSize(600, 88)) << name;
            EXPECT_EQ(QColor(menu.pixel(0, 0)).red(), dark ? 51 : 245);
            // Some text in the title's frame and on the second line.
            const auto inkIn = [&](QRect area) {
                int count = 0;
                for (int y = area.top(); y <= area.bottom(); ++y)
                    for (int x = area.left(); x <= area.right(); ++x)
                        count += std::abs(QColor(menu.pixel(x, y)).red() - QColor(menu.pixel(0, 0)).red()) > 60;
                return count;
            };
            // These areas are the header's title frame (36, 6, 256, 16) and its second line (36,
            // 24, 256, 14), doubled for pixel ratio 2.
            EXPECT_GT(inkIn(QRect(72, 12, 512, 32)), 200) << name;
            EXPECT_GT(inkIn(QRect(72, 48, 512, 28)), 100) << name;
        }
    }
}

// A plain file sits where the export folder should be, so the folder cannot be made. The export
// must return without crashing and write nothing beneath it.
TEST(GlyphExport, AnUnwritablePlaceIsNoCrash) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    QFile blocker(temp.filePath(QStringLiteral("taken")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    exportGlyphs(blocker.fileName());
    EXPECT_FALSE(QFileInfo::exists(blocker.fileName() + QStringLiteral("/glyphs-light.png")));
}

}  // namespace
