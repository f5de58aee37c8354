/*
 * Checks the engine from outside. A pure test covers `next_band` hysteresis. The `EngineTest`
 * fixture builds one `VulkanContext` for the whole suite, and each test makes its own `Engine`
 * over an 1160×812 viewport on it. The tests feed `InputEvent`s and landscapes, render into a
 * small 8×8 target and then read back the camera, goals, field size, residue ping-pong and
 * cadence. Tests that render wait for the GPU to go idle before they destroy their target image.
 */
#include <gtest/gtest.h>

#include "engine.hpp"

using namespace field;

namespace {

class EngineTest : public ::testing::Test {
protected:
    // The context is created once and released into a raw pointer, so every test shares it.
    // `TearDownTestSuite` deletes it after the last test. If creation fails, the assertion reports
    // the message written into `error`.
    static void SetUpTestSuite() {
        std::string error;
        context = VulkanContext::create(error).release();
        ASSERT_NE(context, nullptr) << error;
    }
    static void TearDownTestSuite() { delete context; }
    static VulkanContext *context;
};
VulkanContext *EngineTest::context = nullptr;

// Builds an `InputEvent` from a kind and up to five numbers, which default to zero. The tests show
// what the kinds do: kind 1 zooms to `a` about view point (`b`, `c`), kind 2 zooms to `a` about
// the centre, kind 0 pans, and kind 5 places a world point at the view's top left.
InputEvent event(uint32_t kind, double a = 0, double b = 0, double c = 0, double d = 0, double t = 0) {
    return {kind, a, b, c, d, t};
}

}  // namespace

// The band changes only after the zoom passes a threshold, and it changes back only at a lower
// threshold. From strata it rises to environment after 0.72 and to proximity after 1.7. Proximity
// holds at 1.46 and drops at 1.44. Environment holds at 0.58 and drops to strata at 0.57.
TEST(Band, Hysteresis) {
    Band band = Band::strata;
    struct Step {
        double zoom;
        Band expected;
    };
    const Step path[] = {{0.5, Band::strata},     {0.72, Band::strata},   {0.73, Band::environment},
                         {1.7, Band::environment}, {1.71, Band::proximity}, {1.46, Band::proximity},
                         {1.44, Band::environment}, {0.58, Band::environment}, {0.57, Band::strata}};
    for (const auto &s : path) {
        band = next_band(band, s.zoom);
        EXPECT_EQ(band, s.expected) << s.zoom;
    }
}

TEST_F(EngineTest, ZoomAtPointKeepsTheWorldPointUnderIt) {
    Engine e(*context, 1160, 812);
    e.input(event(1, 2, 100, 200, 0, 1));
    EXPECT_EQ(e.camera().zoom, 2);
    // World point under view (100, 200) was (100, 200); it still is.
    double s = 2.0;
    // This inverts the view mapping `world = view / zoom + (centre − width / (2·zoom))`. At zoom
    // 2, view x 100 must still map to world x 100.
    EXPECT_NEAR(100 / s + (e.camera().cx - 1160 / (2 * s)), 100, 1e-9);
    EXPECT_NEAR(200 / s + (e.camera().cy - 812 / (2 * s)), 200, 1e-9);
}

TEST_F(EngineTest, GoalsSelectionAndKeep) {
    Engine e(*context, 1160, 812);
    Landscape doc;
    doc.masses = {{"m", MassKind::laptop, 300, 300, 60, 60, 0}};
    e.set_landscape(std::make_shared<Landscape>(doc));
    // Selecting a mass from the default zoom sets a goal that zooms to 1.7 and centres on the
    // mass.
    e.select_at(300, 300, 4);
    ASSERT_TRUE(e.goal());
    EXPECT_EQ(e.goal()->zoom, 1.7);
    EXPECT_EQ(e.goal()->cx, 300);
    e.input(event(2, 1.5));  // a centred zoom keeps the goal
    EXPECT_TRUE(e.goal());
    e.input(event(0, 5, 5));  // a pan cancels it
    EXPECT_FALSE(e.goal());

    Engine zoomed(*context, 1160, 812);
    zoomed.set_landscape(std::make_shared<Landscape>(doc));
    zoomed.input(event(2, 2.5));
    // At zoom 2.5 the mass at (300, 300) is at view ((300 − 580) × 2.5 + 580, …).
    zoomed.select_at((300 - 580) * 2.5 + 580, (300 - 406) * 2.5 + 406, 1);
    ASSERT_TRUE(zoomed.goal());
    // When the view is already zoomed past 1.7, selecting keeps the current zoom of 2.5 and only
    // moves the centre.
    EXPECT_EQ(zoomed.goal()->zoom, 2.5);  // only recentres

    Engine kept(*context, 1160, 812);
    kept.input(event(5, 100, 100, 0, 0));  // world (100, 100) at the view's top left
    // The camera centre is the top-left world point plus half the viewport, so 100 + 580 and 100 +
    // 406.
    EXPECT_EQ(kept.camera().cx, 100 + 580);
    EXPECT_EQ(kept.camera().cy, 100 + 406);
}

TEST_F(EngineTest, ResizeToTheSameViewportChangesNothing) {
    Engine e(*context, 1160, 812);
    Image target = e.gpu().create_image(8, 8, target_format,
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    // One render clears the dirty flag, so the later checks start from a clean view.
    e.render(target.image, 8, 8, 0.01, 0);
    EXPECT_FALSE(e.view_dirty());
    e.resize(1160, 812);
    EXPECT_FALSE(e.view_dirty());
    e.resize(2000, 1200);
    EXPECT_TRUE(e.view_dirty());
    // A 2000×1200 viewport gives a 768×576 field, and a 100×100 viewport gives 160×120.
    EXPECT_EQ(e.gpu().field_size().width, 768u);
    EXPECT_EQ(e.gpu().field_size().height, 576u);
    e.resize(100, 100);
    EXPECT_EQ(e.gpu().field_size().width, 160u);
    EXPECT_EQ(e.gpu().field_size().height, 120u);
    // Two frames in a row read opposite residue textures.
    uint32_t first = e.gpu().ping_pong();
    e.render(target.image, 8, 8, 0.01, 0);
    EXPECT_NE(e.gpu().ping_pong(), first);
    e.gpu().wait_idle();
    e.gpu().destroy(target);
}

TEST_F(EngineTest, CadenceFollowsTheRuntime) {
    Engine e(*context, 1160, 812);
    Image target = e.gpu().create_image(8, 8, target_format,
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    Landscape doc;
    Disturbance d;
    d.id = "d";
    d.energy = 1;
    doc.disturbances = {d};
    e.set_landscape(std::make_shared<Landscape>(doc));
    e.render(target.image, 8, 8, 0.1, 10);
    // While the disturbance still has energy, the cadence is 2.
    EXPECT_EQ(e.cadence(10), 2u);  // live
    Landscape couplings;
    couplings.masses = {{"a", MassKind::laptop, 0, 0, 1, 1, 0}, {"b", MassKind::laptop, 9, 9, 1, 1, 0}};
    couplings.couplings = {{"c", "a", "b", 1}};
    e.set_landscape(std::make_shared<Landscape>(couplings));
    e.render(target.image, 8, 8, 0.1, 10);
    EXPECT_EQ(e.cadence(20), 2u);  // a coupling keeps it at stride 2 even when the runtime settled
    Landscape plinth;
    Plinth p;
    p.id = "p";
    p.presence = 1;
    plinth.plinths = {p};
    e.set_landscape(std::make_shared<Landscape>(plinth));
    // With only a plinth in the landscape, 100 renders of 0.1 s each give the residue time to
    // decay. Setting the same landscape again then lets the cadence drop to 0.
    for (int i = 0; i < 100; ++i) e.render(target.image, 8, 8, 0.1, 10);  // the disturbance dies away
    e.set_landscape(std::make_shared<Landscape>(plinth));
    e.render(target.image, 8, 8, 0.1, 10);
    EXPECT_EQ(e.cadence(20), 0u);
    e.gpu().wait_idle();
    e.gpu().destroy(target);
}
