// The residual projection's bytes from hand-made points and records: header, layer
// headers at several scales, row encoding with its escapes and buckets, the skipped
// rows, the 255 caps and the core records, read back with the host-side reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include "field_residual.hpp"
#include "../../field-ffi/tests/residual_reader.hpp"

using namespace field;

namespace {

Packed view(double zoom, double width, double height, double cx = 580, double cy = 406, double clock = 0) {
    Packed p;
    p.pack_params(zoom, cx, cy, width, height, clock, 0);
    return p;
}

using Points = std::array<std::vector<ResidualPoint>, 3>;

// One sampled row: y and articulation per point, tint 0xffffff unless given.
void add_row(std::vector<ResidualPoint> &layer, const std::function<float(int)> &y,
             const std::function<float(int)> &articulation = [](int) { return 1.0f; },
             const std::function<uint32_t(int)> &tint = [](int) { return 0xffffffu; }) {
    for (int j = 0; j < 48; ++j) layer.push_back({y(j), articulation(j), tint(j), 0});
}

tslr::Projection encode(const Packed &p, const Points &points, double w, double h) {
    return tslr::read(encode_residual(p, points, w, h));
}

// A disturbance record as the packer lays it out.
void add_disturbance(Packed &p, float x, float y, float status, float energy, float artic, float freq = 1,
                     float phase = 0) {
    float *d = &p.disturbances[p.disturbance_count * disturbance_vec4s * 4];
    const float rec[12] = {x, y, 60, 30, freq, phase, status, energy, artic, 0, 0, 0};
    std::copy(rec, rec + 12, d);
    ++p.disturbance_count;
}

}  // namespace

TEST(ResidualFormat, HeaderAndLayerHeadersFollowTheFramesScale) {
    struct Case {
        const char *name;
        double zoom, width;
        std::array<std::array<int, 4>, 3> widths;
    };
    // Widths: round(16 × bucket × min(k, 2.1) × the layer's line width), at least 1.
    const Case cases[] = {
        {"k 1", 1, 1160, {{{9, 12, 16, 22}, {11, 14, 19, 26}, {12, 16, 22, 29}}}},
        {"k 2.5 counts as 2.1", 2.5, 1160, {{{19, 25, 34, 45}, {23, 30, 41, 54}, {25, 34, 45, 60}}}},
        {"tiny k clamps to 1", 0.34, 100, {{{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}}}},
    };
    const std::array<std::array<int, 4>, 3> fills{{{5, 6, 8, 230}, {5, 6, 8, 240}, {4, 5, 7, 246}}};
    const std::array<std::array<int, 4>, 3> alphas{{{17, 33, 61, 100}, {31, 59, 110, 180}, {43, 82, 153, 250}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const double height = c.width * 0.7;
        const std::vector<uint8_t> bytes = encode_residual(view(c.zoom, c.width, height), {}, c.width, height);
        ASSERT_EQ(bytes.size(), 14u + 3 * 13);  // no rows, no cores
        const tslr::Projection p = tslr::read(bytes);
        EXPECT_EQ(p.version, 1);
        EXPECT_EQ(p.width, std::lround(c.width));
        EXPECT_EQ(p.height, std::lround(height));
        EXPECT_EQ(p.core_count, 0);
        EXPECT_EQ(p.reserved, 0);
        for (size_t l = 0; l < 3; ++l) {
            EXPECT_EQ(p.layers[l].row_count, 0);
            for (size_t b = 0; b < 4; ++b) {
                EXPECT_EQ(p.layers[l].fill[b], fills[l][b]) << "layer " << l << " fill " << b;
                EXPECT_EQ(p.layers[l].widths[b], c.widths[l][b]) << "layer " << l << " width " << b;
                EXPECT_EQ(p.layers[l].alphas[b], alphas[l][b]) << "layer " << l << " alpha " << b;
            }
        }
    }
    // The viewport is rounded and clamped to 1…65535.
    EXPECT_EQ(encode(view(1, 1160, 812), {}, 1160.4, 811.6).height, 812);
    EXPECT_EQ(encode(view(1, 1160, 812), {}, 1160.4, 811.6).width, 1160);
    EXPECT_EQ(encode(view(1, 1160, 812), {}, 0.2, 70000).width, 1);
    EXPECT_EQ(encode(view(1, 1160, 812), {}, 0.2, 70000).height, 65535);
}

TEST(ResidualFormat, RowEncodingEscapesLargeJumpsAndSaturates) {
    // Far layer at k = 1: segment step 11 view units.
    const float ys[9] = {100.0f, 100.25f, 131.99f /* +127 */, 99.99f /* −128: escaped */, 131.75f /* +127 */,
                         163.75f /* +128: escaped */, 9000 /* saturates */, -9000 /* saturates */, 100};
    // From point 8 on, steps cycling through the four slope buckets: 0.5, 1.5, 4 and 8 view units.
    const float steps[4] = {0.5f, 1.5f, 4, 8};
    std::vector<float> y(ys, ys + 9);
    for (int j = 9; j < 48; ++j) y.push_back(y.back() + steps[(j - 9) % 4]);
    Points points;
    add_row(
        points[0], [&](int j) { return y[j]; }, [](int) { return 1.0f; },
        [](int j) { return j == 0 ? 0x030201u : j == 24 ? 0x060504u : j == 47 ? 0x090807u : 0xffffffu; });
    const tslr::Projection p = encode(view(1, 1160, 812), points, 1160, 812);
    ASSERT_EQ(p.layers[0].row_count, 1);
    const tslr::Row &row = p.layers[0].rows[0];
    for (int i = 0; i < 9; ++i) EXPECT_EQ(row.tints[i], i + 1);
    EXPECT_EQ(row.articulation, 255);
    EXPECT_EQ(row.escapes, 5);
    EXPECT_EQ(row.bytes, 9u + 1 + 2 + 47 + 5 * 2 + 12 + 6);
    for (int j = 0; j < 48; ++j) {
        const long q = std::clamp(std::lround(4.0 * y[j]), -32768L, 32767L);
        EXPECT_EQ(row.y[j], q) << "point " << j;
    }
    EXPECT_EQ(row.y[6], 32767);
    EXPECT_EQ(row.y[7], -32768);
    // Slopes from the unrounded points: s = min(1, |Δy| / 11).
    EXPECT_EQ(row.slope(0), 0);  // 0.25
    for (int l = 1; l < 8; ++l) EXPECT_EQ(row.slope(l), 3) << l;
    for (int l = 8; l < 47; ++l) EXPECT_EQ(row.slope(l), (l - 8) % 4) << l;
    for (int l = 0; l < 47; ++l) EXPECT_TRUE(row.drawn(l)) << l;
    EXPECT_FALSE(row.drawn(47));  // only 47 segments
}

TEST(ResidualFormat, ArticulationByteAndDashMask) {
    Points points;
    add_row(points[0], [](int) { return 300.0f; }, [](int) { return 0.05f; });  // clamped to 0.1
    add_row(points[0], [](int) { return 320.0f; }, [](int j) { return j % 2 ? 1.0f : 0.5f; });
    add_row(points[0], [](int) { return 340.0f; }, [](int) { return 0.86f; });
    const tslr::Projection p = encode(view(1, 1160, 812), points, 1160, 812);
    ASSERT_EQ(p.layers[0].row_count, 3);
    EXPECT_EQ(p.layers[0].rows[0].articulation, 26);   // 0.1 × 255 = 25.5
    EXPECT_EQ(p.layers[0].rows[1].articulation, 191);  // mean 0.75
    EXPECT_EQ(p.layers[0].rows[2].articulation, 219);

    // The sheet's dash rule at the world x of each point: k = 1, rect x0 = 0, far parallax 44.
    auto cut = [](double a, int l) {
        const double dash = (1 - a) * 9 + 1.5;
        const double xw = 0 + (l / 47.0 * 1160 - 44) / 1;
        const double v = 1 * xw * 0.7 / (2.2 * dash);
        return 2.2 * dash * (v - std::floor(v)) > 1.15 * dash;
    };
    int cuts[2] = {0, 0};
    for (int l = 0; l < 47; ++l) {
        EXPECT_EQ(p.layers[0].rows[0].drawn(l), !cut(0.1, l)) << "articulation 0.1, segment " << l;
        EXPECT_EQ(p.layers[0].rows[1].drawn(l), !cut(0.75, l)) << "articulation 0.75, segment " << l;
        EXPECT_TRUE(p.layers[0].rows[2].drawn(l)) << "articulation 0.86 never dashes, segment " << l;
        cuts[0] += cut(0.1, l), cuts[1] += cut(0.75, l);
    }
    EXPECT_GT(cuts[0], 5);  // the rule really cuts something here
    EXPECT_GT(cuts[1], 5);
}

TEST(ResidualFormat, RowsOutsideTheViewAreSkippedAndTheRowCountCapsAt255) {
    Points points;
    // Far layer, view 1160 × 812: left out below −32 or above 844, kept otherwise.
    add_row(points[0], [](int) { return -32.01f; });
    add_row(points[0], [](int) { return -32.0f; });
    add_row(points[0], [](int j) { return j == 30 ? -31.0f : -500.0f; });
    add_row(points[0], [](int) { return 844.01f; });
    add_row(points[0], [](int) { return 844.0f; });
    add_row(points[0], [](int j) { return j == 0 ? 900.0f : 843.0f; });
    // Near layer: 256 visible rows, of which only the first 255 are written.
    for (int i = 0; i < 256; ++i) add_row(points[2], [&](int) { return 2.0f * i; });
    const tslr::Projection p = encode(view(1, 1160, 812), points, 1160, 812);

    ASSERT_EQ(p.layers[0].row_count, 4);
    const int firsts[4] = {-128, -2000, 3376, 3600};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.layers[0].rows[i].y[0], firsts[i]) << "row " << i;
    EXPECT_EQ(p.layers[1].row_count, 0);
    ASSERT_EQ(p.layers[2].row_count, 255);
    EXPECT_EQ(p.layers[2].rows[254].y[0], 4 * 2 * 254);
}

TEST(ResidualFormat, CoresInViewWithTheirColourRadiusAndWeight) {
    Packed p = view(1, 1160, 812);  // k = 1, rect from (0, 0), clock 0
    const float running = 0, waiting = 1, failed = 2, completed = 3, idle = 4;
    add_disturbance(p, 100, 200, running, 1, 1, 1, std::numbers::pi_v<float> / 2);  // pulse 0.9
    add_disturbance(p, 300, 100, waiting, 2, 1);     // energy counts at most 1
    add_disturbance(p, 500, 300, failed, 0.5f, 0.5f);
    add_disturbance(p, 700, 400, completed, 1, 0);
    add_disturbance(p, 900, 500, idle, 1, 1);
    add_disturbance(p, -20, 400, running, 1, 1);     // more than its radius (10.88) left of the view
    add_disturbance(p, -10, 400, running, 1, 1);     // overlaps the left edge
    add_disturbance(p, 600, 823.5f, running, 1, 1);  // more than a radius below
    add_disturbance(p, 600, 822, running, 1, 1);     // overlaps the bottom edge
    p.pack_params(1, 580, 406, 1160, 812, 0, 0);
    const tslr::Projection proj = encode(p, {}, 1160, 812);

    struct Want {
        int x, y, radius, r, g, b, weight;
    };
    // radius byte: round(4 × max(2.4, 3.4k) × 3.2), × 1.3 when failed;
    // weight byte: round(pulse × 0.9 × clamp(energy) × (0.22 + 0.78 × articulation) × 255).
    const Want want[] = {
        {400, 800, 44, 240, 195, 116, 207},   // 0.9 × 0.9
        {1200, 400, 44, 150, 175, 196, 92},   // 0.40 × 0.9
        {2000, 1200, 57, 206, 104, 90, 35},   // 0.5 × 0.9 × 0.5 × 0.61
        {2800, 1600, 44, 180, 210, 175, 18},  // 0.35 × 0.9 × 0.22
        {3600, 2000, 44, 230, 227, 219, 34},  // 0.15 × 0.9
        {-40, 1600, 44, 240, 195, 116, 0},
        {2400, 3288, 44, 240, 195, 116, 0},
    };
    ASSERT_EQ(proj.core_count, 7);
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE("core " + std::to_string(i));
        const tslr::Core &c = proj.cores[i];
        EXPECT_EQ(c.x, want[i].x);
        EXPECT_EQ(c.y, want[i].y);
        EXPECT_EQ(c.radius, want[i].radius);
        EXPECT_EQ(c.red, want[i].r);
        EXPECT_EQ(c.green, want[i].g);
        EXPECT_EQ(c.blue, want[i].b);
        if (i < 5) {
            EXPECT_EQ(c.weight, want[i].weight);
        }
    }

    // Zoomed far in on a wide view (k ≈ 7.03) a core's radius passes 63.75 view units: 255.
    Packed close = view(3.4, 2400, 1600);
    add_disturbance(close, 580, 406, running, 1, 1);
    close.pack_params(3.4, 580, 406, 2400, 1600, 0, 0);
    const tslr::Projection big = encode(close, {}, 2400, 1600);
    ASSERT_EQ(big.core_count, 1);
    EXPECT_EQ(big.cores[0].radius, 255);
    EXPECT_EQ(big.cores[0].x, 4800);
    EXPECT_EQ(big.cores[0].y, 3200);
}
