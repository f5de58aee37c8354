// The residue and field bake as the engine runs them (Engine and FieldGpu on the
// real device, lavapipe without a GPU), against the CPU reference written from the
// formulas. Each case sets a document, renders frames, reads the textures back and
// compares them with the reference fed the very records the engine packed.
//
// Texels are checked on both sides of every 8-texel boundary, plus whole windows,
// so a tile-culled bake that drops a contribution it should keep shows up.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "engine.hpp"
#include "field_reference.hpp"
#include "field_residual.hpp"

using namespace field;
namespace ref = field::reference;

namespace {

// --- documents -----------------------------------------------------------------

Mass mass(const char *id, double x, double y, double ex, double ey, double seed, MassKind kind = MassKind::laptop) {
    Mass m;
    m.id = id, m.kind = kind, m.x = x, m.y = y, m.extent_x = ex, m.extent_y = ey, m.seed = seed;
    return m;
}

Disturbance disturbance(const std::string &id, double x, double y, double extent, double energy, double artic,
                        double shoulder = 0, Status status = Status::running, double rate = 0.6, double phase = 0.9) {
    Disturbance d;
    d.id = id, d.x = x, d.y = y, d.extent = extent, d.energy = energy, d.rate = rate, d.phase = phase;
    d.status = status, d.articulation = artic, d.shoulder = shoulder;
    return d;
}

Plinth plinth(const char *id, double x, double y, double ex, double ey, double presence, double artic,
              const char *parent = nullptr, bool empty = false, double shoulder = 0) {
    Plinth p;
    p.id = id, p.x = x, p.y = y, p.extent_x = ex, p.extent_y = ey, p.presence = presence, p.articulation = artic;
    if (parent) p.parent_id = parent;
    p.empty = empty, p.shoulder = shoulder;
    return p;
}

Coupling coupling(const char *id, const char *from, const char *to, double energy) {
    Coupling c;
    c.id = id, c.from_mass_id = from, c.to_mass_id = to, c.energy = energy;
    return c;
}

LandscapeRef share(Landscape doc) { return std::make_shared<const Landscape>(std::move(doc)); }

Landscape fixture(const std::string &name) {
    const char *dir = std::getenv("TARSEL_FIXTURES");
    if (!dir) throw std::runtime_error("TARSEL_FIXTURES is not set");
    std::ifstream in(std::string(dir) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return Landscape::from_json(text.str());
}

// --- what the engine drew, and the reference fed the same records -----------------------

ref::Texture to_texture(const std::vector<float> &rgba, int w, int h) {
    ref::Texture t(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float *p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            t.set_texel(x, y, {p[0], p[1], p[2], p[3]});
        }
    return t;
}

ref::Records records(const Packed &p, size_t block) {
    ref::Records r;
    r.params = p.param(block, slot_rect);
    r.masses = p.masses.data(), r.mass_count = p.mass_count;
    r.disturbances = p.disturbances.data(), r.disturbance_count = p.disturbance_count;
    r.couplings = p.couplings.data(), r.coupling_count = p.coupling_count;
    r.plinths = p.plinths.data(), r.plinth_count = p.plinth_count;
    return r;
}

// The state right after a frame: the records it packed, the residue its bake read and the bake.
struct Snapshot {
    Packed packed;
    ref::Texture residue, field;

    ref::Records block(size_t b) const { return records(packed, b); }
};

Snapshot snapshot(Engine &e) {
    Snapshot s;
    s.packed = e.packed();
    const BakeSize size = e.gpu().field_size();
    s.field = to_texture(e.gpu().read_field(), int(size.width), int(size.height));
    s.residue = to_texture(e.gpu().read_residue(), int(residue_size), int(residue_size));
    return s;
}

struct Texel {
    int x, y;
};

// Both sides of every 8-texel boundary (so of 16- and 32-texel tiles too) along one
// axis, every third texel along the other, the outer border, and a few whole windows.
std::vector<Texel> sample_texels(int w, int h) {
    std::vector<Texel> out;
    auto edge = [](int i, int n) { return i % 8 == 0 || i % 8 == 7 || i == n - 1; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool window = (std::abs(x - w / 2) < 12 && std::abs(y - h / 2) < 12) ||
                                (std::abs(x - w / 4) < 10 && std::abs(y - 3 * h / 4) < 10) ||
                                (std::abs(x - 3 * w / 4) < 10 && std::abs(y - h / 3) < 10);
            if (window || (edge(x, w) && y % 3 == 0) || (edge(y, h) && x % 3 == 0)) out.push_back({x, y});
        }
    return out;
}

// Within the 16-bit texture's precision (2^-11 relative, rounding on both sides) plus a
// little for the two sides' transcendental functions and the residue's filtering.
bool near_half(float gpu, float cpu, float abs_slack) {
    return std::isfinite(gpu) && std::fabs(gpu - cpu) <= abs_slack + std::fabs(cpu) * 1.5e-3f;
}

ref::Vec4 bake_reference(const Snapshot &s, const ref::Records &r, Texel t) {
    return ref::bakeAt(r, s.residue, ref::texel_centre(t.x, s.field.width()), ref::texel_centre(t.y, s.field.height()));
}

::testing::AssertionResult bake_matches_reference(const Snapshot &s) {
    const ref::Records r = s.block(block_field);
    int bad = 0;
    std::ostringstream first;
    const int w = s.field.width(), h = s.field.height();
    for (Texel t : sample_texels(w, h)) {
        const ref::Vec4 want = bake_reference(s, r, t);
        const ref::Vec4 got = s.field.texel(t.x, t.y);
        auto matches = [&](const ref::Vec4 &v) {
            return near_half(got.x, v.x, 0.02f) && near_half(got.y, v.y, 0.02f) && near_half(got.z, v.z, 1e-3f) &&
                   got.w == 1.0f;
        };
        bool ok = matches(want);
        // The formulas cut off sharply (4 radii, a coupling's span, the keel's 0.02), and
        // the GPU's interpolated texture coordinate may differ from the texel centre in its
        // last bits: a texel right on a cut-off may fall on either side of it.
        const float du[8] = {2e-6f, -2e-6f, 0, 0, 2e-6f, 2e-6f, -2e-6f, -2e-6f};
        const float dv[8] = {0, 0, 2e-6f, -2e-6f, 2e-6f, -2e-6f, 2e-6f, -2e-6f};
        for (int i = 0; i < 8 && !ok; ++i)
            ok = matches(ref::bakeAt(r, s.residue, ref::texel_centre(t.x, w) + du[i], ref::texel_centre(t.y, h) + dv[i]));
        if (!ok && ++bad <= 5)
            first << "\n  texel " << t.x << "," << t.y << ": height " << got.x << " vs " << want.x << ", shift "
                  << got.y << " vs " << want.y << ", articulation " << got.z << " vs " << want.z;
    }
    if (bad == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " texels differ from the reference:" << first.str();
}

// The largest height difference over the sampled texels between the reference and the
// reference with one record changed: how plainly the document exercises that term.
float height_effect(const Snapshot &s, const std::function<void(Packed &)> &change) {
    Packed changed = s.packed;
    change(changed);
    const ref::Records a = s.block(block_field), b = records(changed, block_field);
    float most = 0;
    for (Texel t : sample_texels(s.field.width(), s.field.height()))
        most = std::max(most, std::fabs(bake_reference(s, a, t).x - bake_reference(s, b, t).x));
    return most;
}

bool all_finite(const ref::Texture &t) {
    for (int y = 0; y < t.height(); ++y)
        for (int x = 0; x < t.width(); ++x) {
            const ref::Vec4 v = t.texel(x, y);
            if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z) || !std::isfinite(v.w)) return false;
        }
    return true;
}

// Half-precision neighbours of v (v ≥ 0): the largest half ≤ v and the smallest half ≥ v.
float half_down(float v) {
    if (v <= 0) return 0;
    const std::uint16_t h = ref::float_to_half(v);
    const float f = ref::half_to_float(h);
    return f > v ? ref::half_to_float(static_cast<std::uint16_t>(h - 1)) : f;
}
float half_up(float v) {
    if (v <= 0) return 0;
    const std::uint16_t h = ref::float_to_half(v);
    const float f = ref::half_to_float(h);
    return f < v ? ref::half_to_float(static_cast<std::uint16_t>(h + 1)) : f;
}
float slack(float v) { return 1e-7f + std::fabs(v) * 2e-6f; }

// One residue step as the engine ran it: `got` against the reference step from `prev`
// with the frame's block 0, at texels on both sides of every 8-texel boundary (every
// third along the other axis). Each channel may round either way to a half; a texel on
// a cut-off may fall on either side of it, as in the bake.
::testing::AssertionResult residue_step_matches_reference(const Packed &packed, const ref::Texture &prev,
                                                          const ref::Texture &got) {
    const ref::Records r = records(packed, block_residue);
    std::array<std::array<float, ref::params_floats>, 4> shifted;
    std::array<ref::Records, 4> moved;
    for (int i = 0; i < 4; ++i) {
        std::copy(r.params, r.params + ref::params_floats, shifted[i].begin());
        const float d = i % 2 ? 0.003f : -0.003f;
        shifted[i][slot_field_rect * 4 + (i < 2 ? 0 : 1)] += d;  // the rectangle moved by a hair
        shifted[i][slot_field_rect * 4 + (i < 2 ? 2 : 3)] += d;
        moved[i] = r;
        moved[i].params = shifted[i].data();
    }
    auto within = [](float g, float want) { return half_down(want - slack(want)) <= g && g <= half_up(want + slack(want)); };
    int bad = 0;
    std::ostringstream first;
    for (Texel t : sample_texels(prev.width(), prev.height())) {
        const ref::Vec4 g = got.texel(t.x, t.y);
        auto matches = [&](const ref::Records &rec) {
            const ref::Vec4 want = ref::residueTexel(rec, prev, t.x, t.y);
            return within(g.x, want.x) && within(g.y, want.y) && g.z == 0 && g.w == 1;
        };
        bool ok = matches(r);
        for (int i = 0; i < 4 && !ok; ++i) ok = matches(moved[i]);
        if (!ok && ++bad <= 5) {
            const ref::Vec4 want = ref::residueTexel(r, prev, t.x, t.y);
            first << "\n  texel " << t.x << "," << t.y << ": " << g.x << "," << g.y << " vs " << want.x << ","
                  << want.y;
        }
    }
    if (bad == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " residue texels differ from the reference step:" << first.str();
}

// --- the engine ------------------------------------------------------------------------

class Bake : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        context = VulkanContext::create(error).release();
        ASSERT_NE(context, nullptr) << error;
    }
    static void TearDownTestSuite() {
        delete context;
        context = nullptr;
    }

    // A fresh engine per document, so nothing of an earlier case (fading plinths,
    // residue) reaches the next; with a small drawable, since only the bake matters here.
    struct Rig {
        std::unique_ptr<Engine> engine;
        Image target;
        double now = 0;

        Rig(VulkanContext &ctx, double w, double h) : engine(std::make_unique<Engine>(ctx, w, h)) {
            target = engine->gpu().create_image(32, 32, target_format,
                                                VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        }
        ~Rig() {
            engine->gpu().wait_idle();
            engine->gpu().destroy(target);
        }
        RenderResult frames(int n, double dt = 0.1) {
            RenderResult r;
            for (int i = 0; i < n; ++i) r = engine->render(target.image, target.width, target.height, dt, now += dt);
            return r;
        }
        // The camera centred on (cx, cy) at `zoom`.
        void look_at(double zoom, double cx, double cy) {
            engine->input({2, zoom / engine->camera().zoom});
            engine->input({5, cx, cy, engine->viewport_width() / 2, engine->viewport_height() / 2});
        }
    };

    static VulkanContext *context;
};
VulkanContext *Bake::context = nullptr;

}  // namespace

TEST_F(Bake, EmptyDocumentIsTheBaseMediumAtFullArticulation) {
    Rig rig(*context, 1160, 812);
    rig.engine->set_landscape(share({}));
    rig.frames(3);
    const Snapshot s = snapshot(*rig.engine);
    ASSERT_EQ(s.field.width(), 768);
    ASSERT_EQ(s.field.height(), 576);
    EXPECT_TRUE(bake_matches_reference(s));
    float low = 0, high = 0;
    for (int y = 0; y < s.field.height(); ++y)
        for (int x = 0; x < s.field.width(); ++x) {
            const ref::Vec4 v = s.field.texel(x, y);
            ASSERT_EQ(v.z, 1.0f) << "articulation at " << x << "," << y;
            ASSERT_EQ(v.y, 0.0f) << "shift at " << x << "," << y;
            ASSERT_LE(std::fabs(v.x), 5.9f + 0.01f) << "height at " << x << "," << y;
            low = std::min(low, v.x), high = std::max(high, v.x);
        }
    EXPECT_LT(low, -3.0f);  // the medium really undulates
    EXPECT_GT(high, 3.0f);
}

TEST_F(Bake, TinyAndFarDisturbancesContributeNothing) {
    Rig rig(*context, 480, 336);
    rig.engine->set_landscape(share({}));
    rig.frames(1);
    const Snapshot empty = snapshot(*rig.engine);

    Landscape doc;
    // Amplitude just under 0.01 at the smallest radius (30), yet packed (energy > 0.0005
    // once eased in).
    doc.disturbances.push_back(disturbance("tiny", 580, 406, 0, 0.000535, 0.2));
    // Radius 74: its nearest point of the baked rectangle (x ≤ 1299.2) is just beyond 4 radii.
    doc.disturbances.push_back(disturbance("far", 1299.2 + 4 * 74 + 6, 406, 1, 1, 1));
    rig.engine->set_landscape(share(doc));
    rig.frames(12);
    const Snapshot s = snapshot(*rig.engine);
    ASSERT_EQ(s.packed.disturbance_count, 2u);
    const float *tiny = &s.packed.disturbances[0];
    ASSERT_GT(tiny[7], 0.0005f);   // energy
    ASSERT_GT(tiny[3], 0.0f);      // amplitude
    ASSERT_LE(tiny[3], 0.01f);
    ASSERT_FLOAT_EQ(s.packed.disturbances[12 + 2], 74.0f);
    EXPECT_TRUE(bake_matches_reference(s));
    // Texel for texel the empty document's field, and nothing deposited.
    int differ = 0;
    for (int y = 0; y < s.field.height(); ++y)
        for (int x = 0; x < s.field.width(); ++x) {
            const ref::Vec4 a = s.field.texel(x, y), b = empty.field.texel(x, y);
            if ((a.x != b.x || a.y != b.y || a.z != b.z) && ++differ <= 3)
                ADD_FAILURE() << "texel " << x << "," << y << ": " << a.x << " vs " << b.x;
        }
    EXPECT_EQ(differ, 0);
    for (int y = 0; y < s.residue.height(); ++y)
        for (int x = 0; x < s.residue.width(); ++x) ASSERT_EQ(s.residue.texel(x, y).x, 0.0f);
}

TEST_F(Bake, SiblingPlinthsCutAKeelParentAndChildDoNotAndAnEmptyPlinthIsARim) {
    Rig rig(*context, 480, 336);
    Landscape doc;
    doc.plinths.push_back(plinth("a", 350, 340, 90, 60, 0.9, 0.6, nullptr, false, 0.4));
    doc.plinths.push_back(plinth("b", 430, 350, 80, 50, 0.8, 0.9));  // overlapping sibling of a
    doc.plinths.push_back(plinth("c", 360, 335, 40, 30, 0.7, 0.3, "a", false, 0.2));  // nested in a
    doc.plinths.push_back(plinth("e", 840, 420, 70, 50, 0.6, 0.8, nullptr, true));    // nothing ran in it
    rig.engine->set_landscape(share(doc));

    // Close on the three overlapping plateaus (zoomed in past 1).
    rig.look_at(2.6, 390, 340);
    rig.frames(12);
    {
        const Snapshot s = snapshot(*rig.engine);
        ASSERT_EQ(s.packed.plinth_count, 4u);
        ASSERT_EQ(s.packed.plinths[2 * 12 + 6], 1.0f);  // c's parent is a (index 0)
        EXPECT_TRUE(bake_matches_reference(s));
        // The keel between the siblings is plainly there: without it the reference differs.
        EXPECT_GT(height_effect(s, [](Packed &p) { p.plinths[1 * 12 + 6] = 1; }), 2.0f);
        // Parent and child share a wall: with the link cut the reference would cut a keel.
        EXPECT_GT(height_effect(s, [](Packed &p) { p.plinths[2 * 12 + 6] = 0; }), 2.0f);
    }

    // The empty plinth: a rim only, where a plateau would otherwise stand.
    rig.look_at(1.8, 840, 420);
    rig.frames(3);
    const Snapshot s = snapshot(*rig.engine);
    EXPECT_TRUE(bake_matches_reference(s));
    EXPECT_GT(height_effect(s, [](Packed &p) { p.plinths[3 * 12 + 7] = 0; }), 4.0f);
}

// The ground, the static part and the articulation are kept between frames and baked
// again only when what shapes them changes: every such change must reach the very next
// frame, and a settled field must keep matching as the clock moves on.
TEST_F(Bake, TheCachedPartsFollowEveryChangeThatShapesThem) {
    Rig rig(*context, 480, 336);
    Landscape doc;
    doc.masses = {mass("m0", 360, 330, 150, 110, 0.2), mass("m1", 820, 440, 120, 100, 0.7, MassKind::server)};
    doc.plinths.push_back(plinth("a", 350, 340, 90, 60, 0.9, 0.6));
    doc.plinths.push_back(plinth("b", 430, 350, 80, 50, 0.8, 0.9, nullptr, false, 0.3));
    doc.disturbances = {disturbance("d", 380, 320, 0.5, 0.9, 0.7)};
    rig.engine->set_landscape(share(doc));
    rig.frames(150);  // plinths and energies settled: frames now reuse the static part
    const struct {
        const char *what;
        std::function<void()> change;
    } steps[] = {
        {"settled, clock moving on", [] {}},
        {"camera panned", [&] { rig.engine->input({5, 40, 25, 240, 168}); }},
        {"camera zoomed", [&] { rig.engine->input({2, 1.7}); }},
        {"view resized", [&] { rig.engine->resize(400, 300); }},
        {"a disturbance's articulation changed", [&] {
             Landscape next = doc;
             next.disturbances[0].articulation = 0.15;
             rig.engine->set_landscape(share(next));
         }},
        {"a plinth's articulation changed", [&] {
             Landscape next = doc;
             next.plinths[0].articulation = 0.1;
             rig.engine->set_landscape(share(next));
         }},
        {"a disturbance arrived", [&] {
             Landscape next = doc;
             next.disturbances.push_back(disturbance("e", 300, 300, 0.4, 0.8, 0.2));
             rig.engine->set_landscape(share(next));
         }},
        {"mass moved and plinth gone", [&] {
             Landscape next = doc;
             next.masses[1].x = 700;
             next.plinths.pop_back();
             rig.engine->set_landscape(share(next));
         }},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        rig.frames(1);
        EXPECT_TRUE(bake_matches_reference(snapshot(*rig.engine)));
    }
}

TEST_F(Bake, CouplingRidgesAndMassesCloserThanOneUnit) {
    Rig rig(*context, 480, 336);
    Landscape doc;
    doc.masses = {mass("m0", 360, 330, 150, 110, 0.2), mass("m1", 820, 440, 120, 100, 0.7, MassKind::server),
                  mass("m2", 820.4, 440.3, 90, 80, 0.4, MassKind::desktop)};
    doc.couplings = {coupling("c0", "m0", "m1", 0.8),
                     coupling("c1", "m1", "m2", 1.0),   // 0.5 units apart: ignored
                     coupling("c2", "m2", "m2", 1.0)};  // a mass with itself: zero length, ignored
    doc.disturbances.push_back(disturbance("d0", 600, 380, 0.6, 0.9, 0.4, 0.3));
    rig.engine->set_landscape(share(doc));
    rig.frames(10);  // the transfer residue builds up along c0
    const Snapshot s = snapshot(*rig.engine);
    ASSERT_EQ(s.packed.coupling_count, 3u);
    EXPECT_TRUE(all_finite(s.field));
    EXPECT_TRUE(all_finite(s.residue));
    EXPECT_TRUE(bake_matches_reference(s));
    EXPECT_GT(height_effect(s, [](Packed &p) { p.couplings[2] = 0; }), 5.0f);  // c0's ridge is in the picture
    float transfer = 0;
    for (int y = 0; y < s.residue.height(); ++y)
        for (int x = 0; x < s.residue.width(); ++x) transfer = std::max(transfer, s.residue.texel(x, y).y);
    EXPECT_GT(transfer, 0.005f);
}

// Every record slot filled and spread over the view: whatever the bake or the residue
// step leaves out of a tile must be beneath the texture's precision there, across every
// tile edge.
TEST_F(Bake, CrowdedDocumentsMatchTheReferenceWhole) {
    for (const char *name : {"worst-case.landscape.json", "busy-day.landscape.json"}) {
        SCOPED_TRACE(name);
        Rig rig(*context, 480, 336);
        rig.engine->set_landscape(share(fixture(name)));
        rig.frames(2);
        const ref::Texture prev = to_texture(rig.engine->gpu().read_residue(), residue_size, residue_size);
        rig.frames(1);
        {
            const Snapshot s = snapshot(*rig.engine);
            EXPECT_TRUE(bake_matches_reference(s));
            EXPECT_TRUE(residue_step_matches_reference(s.packed, prev, s.residue));
        }
        rig.look_at(2.2, 640, 380);
        rig.frames(1);
        EXPECT_TRUE(bake_matches_reference(snapshot(*rig.engine)));
    }
}

TEST_F(Bake, ResidueFollowsTheStepByStepIntegrationCapsAtFourAndDecays) {
    // A small view: the residue is 256 × 256 whatever the viewport.
    Rig rig(*context, 160, 120);
    Landscape doc;
    doc.masses = {mass("m0", 300, 400, 100, 80, 0.1), mass("m1", 860, 420, 100, 80, 0.5)};
    doc.couplings = {coupling("c", "m0", "m1", 1.0)};
    // Every disturbance slot, piled up around one point: far more than the cap sustains.
    for (int i = 0; i < 64; ++i)
        doc.disturbances.push_back(disturbance("d" + std::to_string(i), 560 + (i % 8) * 6, 380 + (i / 8) * 5, 1, 1, 0.5));
    rig.engine->set_landscape(share(doc));

    // The GPU may round each step's result to the nearest half or toward zero, so the
    // reference is integrated twice, rounding every step down and every step up (with a
    // hair of slack for the two sides' exp), and the GPU must stay between the two.
    const std::vector<float> start = rig.engine->gpu().read_residue();
    ref::Texture low = to_texture(start, residue_size, residue_size), high = low;
    // The step is per texel with no neighbours, so following a subset is exact. Texels
    // within a hair of a cut-off (2.4 radii, the coupling's span) are left out: the GPU's
    // texture coordinate may put them on the other side of it.
    auto on_cut_off = [&](int x, int y) {
        const double wx = 1160.0 * (x + 0.5) / residue_size, wy = 812.0 * (y + 0.5) / residue_size;
        for (const Disturbance &d : doc.disturbances)
            if (std::abs(std::hypot(wx - d.x, (wy - d.y) * 1.5) - 2.4 * (30 + 44 * d.extent)) < 0.01) return true;
        const Mass &a = doc.masses[0], &b = doc.masses[1];
        const double vx = b.x - a.x, vy = b.y - a.y, len = std::hypot(vx, vy);
        const double u = ((wx - a.x) * vx + (wy - a.y) * vy) / (len * len);
        return std::abs(u + 0.05) * len < 0.01 || std::abs(u - 1.05) * len < 0.01;
    };
    std::vector<Texel> followed;
    for (int y = 0; y < int(residue_size); ++y)
        for (int x = 0; x < int(residue_size); ++x)
            if (((x % 3 == 0 && y % 3 == 0) || (std::abs(x - 124) < 10 && std::abs(y - 124) < 10)) && !on_cut_off(x, y))
                followed.push_back({x, y});
    ASSERT_GT(followed.size(), 7000u);

    int frame = 0;
    auto step = [&]() {
        rig.frames(1);
        ++frame;
        const ref::Records r = records(rig.engine->packed(), block_residue);
        ref::Texture next_low = low, next_high = high;
        for (Texel t : followed) {
            const ref::Vec4 a = ref::residueTexel(r, low, t.x, t.y), b = ref::residueTexel(r, high, t.x, t.y);
            next_low.set_texel(t.x, t.y, {half_down(a.x - slack(a.x)), half_down(a.y - slack(a.y)), a.z, a.w});
            next_high.set_texel(t.x, t.y, {half_up(b.x + slack(b.x)), half_up(b.y + slack(b.y)), b.z, b.w});
        }
        low = std::move(next_low);
        high = std::move(next_high);
    };
    auto compare = [&](const ref::Texture &got) {
        int bad = 0;
        for (Texel t : followed) {
            const ref::Vec4 lo = low.texel(t.x, t.y), hi = high.texel(t.x, t.y), g = got.texel(t.x, t.y);
            const bool ok = lo.x <= g.x && g.x <= hi.x && lo.y <= g.y && g.y <= hi.y && g.z == 0 && g.w == 1;
            if (!ok && ++bad <= 5)
                ADD_FAILURE() << "frame " << frame << ", texel " << t.x << "," << t.y << ": " << g.x << "," << g.y
                              << " outside " << lo.x << "…" << hi.x << ", " << lo.y << "…" << hi.y;
        }
        return bad;
    };
    auto peak = [](const ref::Texture &t) {
        ref::Vec2 most;
        for (int y = 0; y < t.height(); ++y)
            for (int x = 0; x < t.width(); ++x)
                most = {std::max(most.x, t.texel(x, y).x), std::max(most.y, t.texel(x, y).y)};
        return most;
    };
    auto residue = [&]() { return to_texture(rig.engine->gpu().read_residue(), residue_size, residue_size); };

    for (int i = 0; i < 10; ++i) step();
    EXPECT_EQ(compare(residue()), 0);
    while (frame < 50) step();
    ref::Texture at_cap = residue();
    EXPECT_EQ(compare(at_cap), 0);
    EXPECT_EQ(peak(at_cap).x, 4.0f);  // capped, not beyond
    EXPECT_GT(peak(at_cap).y, 0.01f);

    // The residue outlives a change of viewport: a frame that advances nothing (dt 0)
    // after the resize reads back the very same texels.
    rig.engine->resize(320, 240);
    rig.frames(1, 0);
    const ref::Texture resized = residue();
    int changed = 0;
    for (int y = 0; y < int(residue_size); ++y)
        for (int x = 0; x < int(residue_size); ++x) {
            const ref::Vec4 a = resized.texel(x, y), b = at_cap.texel(x, y);
            changed += a.x != b.x || a.y != b.y;
        }
    EXPECT_EQ(changed, 0);

    // Activity stops: the residue relaxes toward zero, frame after frame.
    rig.engine->set_landscape(share({}));
    for (int i = 0; i < 18; ++i) step();
    float previous = peak(residue()).x;
    for (int i = 0; i < 6; ++i) {
        step();
        const float now = peak(residue()).x;
        EXPECT_LT(now, previous) << "frame " << frame;
        previous = now;
    }
    EXPECT_LT(previous, 4.0f);
    EXPECT_EQ(compare(residue()), 0);
}

// The residual projection samples the baked field along the sheet's own rows: every
// point of every layer is the reference rowPoint (and articulation and tint) of the
// texture the projection read, zoomed in (amplitude compensated) and out.
TEST_F(Bake, ResidualProjectionPointsAreTheReferenceRowPoints) {
    Rig rig(*context, 1200, 750);
    rig.engine->set_landscape(share(fixture("busy-day.landscape.json")));
    rig.frames(2);

    struct View {
        double zoom, cx, cy;
    };
    for (View v : {View{1.4, 520, 390}, View{0.6, 580, 560}}) {
        SCOPED_TRACE("zoom " + std::to_string(v.zoom));
        rig.look_at(v.zoom, v.cx, v.cy);
        const RenderResult r = rig.frames(1);
        const Packed packed = rig.engine->packed();
        const ResidualRows rows = residual_rows(packed);
        const auto points = rig.engine->gpu().project_residual(
            {r.sheet_instances[0], r.sheet_instances[1], r.sheet_instances[2], r.strata, r.disturbances}, rows);
        const BakeSize size = rig.engine->gpu().field_size();
        const ref::Texture field = to_texture(rig.engine->gpu().read_field(), int(size.width), int(size.height));
        for (size_t l = 0; l < 3; ++l) {
            SCOPED_TRACE("layer " + std::to_string(l));
            const ref::Records layer = records(packed, block_far + l);
            ASSERT_EQ(rows[l], ref::sampledRows(layer));
            ASSERT_GT(rows[l], 8u);
            ASSERT_EQ(points[l].size(), size_t(rows[l]) * 48);
            int bad = 0;
            for (unsigned row = 0; row < rows[l]; ++row)
                for (unsigned col = 0; col < 48; ++col) {
                    const ref::ResidualPoint want = ref::residualPoint(layer, field, col, row);
                    const ResidualPoint &got = points[l][row * 48 + col];
                    bool tint_ok = (got.tint >> 24) == 0 && got.unused == 0;
                    for (int ch = 0; ch < 3; ++ch)
                        tint_ok = tint_ok && std::abs(int((got.tint >> (8 * ch)) & 0xff) -
                                                      int((want.tint >> (8 * ch)) & 0xff)) <= 1;
                    const bool ok = near_half(got.y, want.y, 0.01f) &&
                                    near_half(got.articulation, want.articulation, 1e-3f) && tint_ok;
                    if (!ok && ++bad <= 5)
                        ADD_FAILURE() << "point " << col << " of sampled row " << row << ": y " << got.y << " vs "
                                      << want.y << ", articulation " << got.articulation << " vs "
                                      << want.articulation << ", tint " << std::hex << got.tint << " vs " << want.tint;
                }
            EXPECT_EQ(bad, 0);
        }
    }
}
