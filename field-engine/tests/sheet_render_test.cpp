// The sheet, strata and core programs drawn by the engine, checked by coarse facts
// rather than golden images: the picture is opaque, the strata band is tinted by its
// lanes' masses, and the cores only ever add light, at their centres and nowhere else.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine.hpp"
#include "field_residual.hpp"

using namespace field;

namespace {

constexpr uint32_t W = 1160, H = 812;

struct Pixel {
    int r, g, b, a;
};

// BGRA rows as FieldGpu reads them back.
Pixel at(const std::vector<uint8_t> &bgra, int x, int y) {
    const uint8_t *p = &bgra[(static_cast<size_t>(y) * W + x) * 4];
    return {p[2], p[1], p[0], p[3]};
}

class SheetRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        context = VulkanContext::create(error).release();
        ASSERT_NE(context, nullptr) << error;
        const char *dir = std::getenv("TARSEL_FIXTURES");
        ASSERT_NE(dir, nullptr);
        busy_day = new Landscape(fixture(dir, "busy-day"));
        worst_case = new Landscape(fixture(dir, "worst-case"));
    }
    static void TearDownTestSuite() {
        delete busy_day;
        delete worst_case;
        delete context;
    }
    static Landscape fixture(const std::string &dir, const std::string &name) {
        std::ifstream in(dir + "/" + name + ".landscape.json");
        std::stringstream text;
        text << in.rdbuf();
        return Landscape::from_json(text.str());
    }

    // busy-day at zoom 0.5 around (580, 700), where the strata band (world y 812…1172)
    // is on screen between view y 462 and 642, below the sheet's last rows (view y 562).
    // After the activities have eased in, a last frame with dt 0 leaves every later
    // encode of the same records drawing the same field.
    RenderResult settle(Engine &engine, const Landscape &doc = *busy_day, double zoom = 0.5, double x = 580,
                        double y = 700) {
        engine.set_landscape(std::make_shared<const Landscape>(doc));
        engine.input({2, zoom});
        engine.input({5, x, y, W / 2.0, H / 2.0});
        Image target = engine.gpu().create_image(32, 32, target_format,
                                                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        for (int i = 0; i < 6; ++i) engine.render(target.image, 32, 32, 0.1, 0.1 * i);
        RenderResult r = engine.render(target.image, 32, 32, 0, 1);
        engine.gpu().wait_idle();
        engine.gpu().destroy(target);
        return r;
    }

    static FrameCounts counts(const RenderResult &r) {
        return {r.sheet_instances[0], r.sheet_instances[1], r.sheet_instances[2], r.strata, r.disturbances};
    }

    static VulkanContext *context;
    static Landscape *busy_day, *worst_case;
};
VulkanContext *SheetRender::context = nullptr;
Landscape *SheetRender::busy_day = nullptr;
Landscape *SheetRender::worst_case = nullptr;

}  // namespace

TEST_F(SheetRender, OpaqueWithTintedStrataAndCoresThatOnlyAddLight) {
    Engine engine(*context, W, H);
    const RenderResult r = settle(engine);
    ASSERT_EQ(r.camera.zoom, 0.5);
    ASSERT_GT(r.strata, 0u);
    ASSERT_GT(r.disturbances, 5u);
    FrameCounts no_cores = counts(r), no_strata = counts(r);
    no_cores.disturbances = 0;
    no_strata.strata = 0;
    const std::vector<uint8_t> full = engine.gpu().render_to_bytes(W, H, counts(r));
    const std::vector<uint8_t> without_cores = engine.gpu().render_to_bytes(W, H, no_cores);
    const std::vector<uint8_t> without_strata = engine.gpu().render_to_bytes(W, H, no_strata);
    ASSERT_EQ(full.size(), size_t(W) * H * 4);

    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) ASSERT_EQ(at(full, x, y).a, 255) << "pixel " << x << "," << y;

    // Strata: only inside the band; below the sheet, lane 2 (a server's green-blue tint)
    // and lane 1 (a desktop's green) show their masses' colours, the failed runs aside.
    int outside = 0, lane2 = 0, lane2_green = 0, lane1 = 0, lane1_green = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const Pixel a = at(full, x, y), c = at(without_strata, x, y);
            const int dr = a.r - c.r, dg = a.g - c.g, db = a.b - c.b;
            if (dr == 0 && dg == 0 && db == 0) continue;
            if (y < 461 || y > 643) {
                ++outside;
                continue;
            }
            if (y >= 586 && y <= 638 && x > 292 && x < 868) {
                ++lane2;
                lane2_green += dg > dr && db > dr;
            }
            if (y >= 566 && y <= 578 && x > 292 && x < 868) {
                ++lane1;
                lane1_green += dg > dr && dg > db;
            }
        }
    EXPECT_EQ(outside, 0);
    // The last rows' fills run to the bottom of the view: below the band nothing of the
    // clear colour (6, 7, 9) shows, only the sheet's fill, the same everywhere.
    const Pixel fill = at(without_strata, 0, H - 1);
    EXPECT_TRUE(fill.r < 6 && fill.g < 7 && fill.b < 9) << fill.r << "," << fill.g << "," << fill.b;
    int uneven = 0;
    for (uint32_t y = 650; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const Pixel p = at(without_strata, x, y);
            uneven += p.r != fill.r || p.g != fill.g || p.b != fill.b;
        }
    EXPECT_EQ(uneven, 0);
    EXPECT_GT(lane2, 5000);
    EXPECT_GT(lane2_green, lane2 * 8 / 10);
    EXPECT_GT(lane1, 1000);
    EXPECT_GT(lane1_green, lane1 * 7 / 10);

    // Cores: additive, so never darker; changed only within a core's radius; and at the
    // centre of every core with some weight, plainly brighter.
    const Packed &packed = engine.packed();
    const float *rect = packed.param(block_far, slot_rect);
    const double k = packed.param(block_far, slot_view)[2];
    struct Core {
        double x, y, radius, weight;
    };
    std::vector<Core> cores;
    for (uint32_t i = 0; i < packed.disturbance_count; ++i) {
        const float *d = &packed.disturbances[i * disturbance_vec4s * 4];
        const CoreLook look = core_look(d, k, packed.param(block_far, slot_view)[3]);
        cores.push_back({(d[0] - rect[0]) * k, (d[1] - rect[1]) * k, look.radius, look.weight});
    }
    int darker = 0, stray = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const Pixel a = at(full, x, y), b = at(without_cores, x, y);
            if (a.r < b.r || a.g < b.g || a.b < b.b) ++darker;
            if (a.r == b.r && a.g == b.g && a.b == b.b) continue;
            bool near_core = false;
            for (const Core &c : cores)
                near_core = near_core || std::hypot(x + 0.5 - c.x, y + 0.5 - c.y) <= c.radius + 1;
            stray += !near_core;
        }
    EXPECT_EQ(darker, 0);
    EXPECT_EQ(stray, 0);
    int lit = 0;
    for (const Core &c : cores) {
        if (c.weight < 0.1) continue;
        const int x = int(c.x), y = int(c.y);
        ASSERT_TRUE(x >= 0 && y >= 0 && x < int(W) && y < int(H));
        const Pixel a = at(full, x, y), b = at(without_cores, x, y);
        const int gain = std::max({a.r - b.r, a.g - b.g, a.b - b.b});
        // The brightest status colour channel is at least 196 of 255; (1 − d)² ≥ 0.75 here.
        EXPECT_GE(gain, int(0.75 * c.weight * 196) - 2) << "core at " << c.x << "," << c.y;
        ++lit;
    }
    EXPECT_GT(lit, 3);
}

// The far and middle layers leave out what lies under two of the near layer's fills:
// the picture stays within one 8-bit step of the one with every quad drawn, in views
// where wells fold the near rows over each other and pull them off the top edge. A
// near layer drawn in part hides nothing.
TEST_F(SheetRender, LeavingOutWhatTheNearFillsHideChangesNoPixelByMoreThanOneStep) {
    struct Difference {
        int worst = 0, changed = 0;
    };
    auto culled_against_whole = [](Engine &engine, const FrameCounts &drawn) {
        engine.gpu().cull_under_near(true);
        const std::vector<uint8_t> culled = engine.gpu().render_to_bytes(W, H, drawn);
        engine.gpu().cull_under_near(false);
        const std::vector<uint8_t> whole = engine.gpu().render_to_bytes(W, H, drawn);
        Difference d;
        for (size_t i = 0; i < whole.size(); ++i) {
            const int step = std::abs(int(culled[i]) - int(whole[i]));
            d.worst = std::max(d.worst, step);
            d.changed += step != 0;
        }
        return d;
    };
    struct View {
        const char *name;
        const Landscape *doc;
        double zoom, x, y;
    };
    Landscape top_well;  // a deep well at the view's top edge, its rows pulled down past the next ones
    Mass m;
    m.id = "m", m.kind = MassKind::server, m.x = 580, m.y = 10, m.extent_x = 260, m.extent_y = 200, m.seed = 0.7;
    top_well.masses.push_back(m);
    for (const View &v : {View{"busy-day", busy_day, 0.5, 580, 700}, View{"busy-day near", busy_day, 1.6, 400, 300},
                          View{"worst-case", worst_case, 1, 580, 406}, View{"worst-case wide", worst_case, 0.4, 580, 406},
                          View{"top well", &top_well, 1.3, 580, 240}}) {
        SCOPED_TRACE(v.name);
        Engine engine(*context, W, H);
        const RenderResult r = settle(engine, *v.doc, v.zoom, v.x, v.y);
        const Difference d = culled_against_whole(engine, counts(r));
        EXPECT_LE(d.worst, 1);
        EXPECT_LT(d.changed, int(W * H * 4 / 100));
        FrameCounts part = counts(r);
        part.near /= 2;
        EXPECT_EQ(culled_against_whole(engine, part).changed, 0);
    }
}

// The sheet program and the residual projection sample the same rows: wherever the
// projection puts a near-layer point, the drawn picture has a line through it, and
// halfway to the next row it has none. At zoom 2 the near lines are 1.5 units wide.
TEST_F(SheetRender, NearLinesPassThroughTheResidualPoints) {
    Engine engine(*context, W, H);
    Landscape doc;
    Mass m;
    m.id = "m", m.kind = MassKind::server, m.x = 600, m.y = 420, m.extent_x = 150, m.extent_y = 110, m.seed = 0.3;
    doc.masses.push_back(m);  // a well and a tint, and articulation 1: no dashes
    engine.set_landscape(std::make_shared<const Landscape>(doc));
    engine.input({2, 2.0});
    engine.input({5, 600, 420, W / 2.0, H / 2.0});
    Image target = engine.gpu().create_image(32, 32, target_format,
                                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    const RenderResult r = engine.render(target.image, 32, 32, 0, 0);
    engine.gpu().wait_idle();
    engine.gpu().destroy(target);
    ASSERT_EQ(r.camera.zoom, 2.0);

    const std::vector<uint8_t> image = engine.gpu().render_to_bytes(W, H, counts(r));
    const ResidualRows rows = residual_rows(engine.packed());
    const auto points = engine.gpu().project_residual(counts(r), rows);
    auto brightness = [&](int x, int y) {
        if (y < 0 || y >= int(H)) return 0;
        const Pixel p = at(image, x, y);
        return std::max({p.r, p.g, p.b});
    };
    int checked = 0, on_line = 0, clear_between = 0;
    double lowest = 0;
    for (uint32_t row = 0; row < rows[2]; ++row)
        for (int j = 1; j < 47; ++j) {
            const float y = points[2][row * 48 + j].y;
            if (y < 20 || y > H - 20) continue;
            const int x = int(j / 47.0 * W);
            int line = 0;
            for (int dy = -2; dy <= 2; ++dy) line = std::max(line, brightness(x, int(std::floor(y)) + dy));
            ++checked;
            on_line += line >= 25;
            clear_between += brightness(x, int(std::floor(y + 4.5))) <= 15;
            lowest = std::max(lowest, double(y));
        }
    EXPECT_GT(checked, 500);
    EXPECT_GT(lowest, H - 60.0);  // rows all the way down the view
    EXPECT_GE(on_line, checked * 98 / 100);
    EXPECT_GE(clear_between, checked * 95 / 100);
}
