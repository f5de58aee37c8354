/*
 * Tests for hit_test, which maps a view point to the landscape element under it, or to nothing. A
 * disturbance wins over a mass and a coupling, and a mass wins near a coupling's ends. Strata are
 * picked in lanes that start at y 812. Ties go to the earlier entry, and a hit reports an anchor
 * point as well as its kind and id.
 */
#include <gtest/gtest.h>

#include "pick.hpp"

using namespace field;

namespace {
// Masses A and B lie 600 apart on y 400 and are joined by coupling c. d1 sits on A and d2 sits 60
// units to its right, so points between the two test the nearer-disturbance rule.
Landscape sample() {
    Landscape doc;
    doc.masses = {{"A", MassKind::laptop, 200, 400, 100, 80, 0}, {"B", MassKind::server, 800, 400, 100, 80, 0}};
    Disturbance d1;
    d1.id = "d1";
    d1.x = 200;
    d1.y = 400;
    d1.extent = 0;  // pick radius 39
    Disturbance d2 = d1;
    d2.id = "d2";
    d2.x = 260;
    doc.disturbances = {d1, d2};
    doc.couplings = {{"c", "A", "B", 1}};
    return doc;
}
}  // namespace

TEST(Pick, KindsInOrder) {
    Landscape doc = sample();
    struct Case {
        double x, y;
        HitKind kind;
        const char *id;
    };
    const Case cases[] = {
        {200, 400, HitKind::disturbance, "d1"},  // inside a disturbance and a mass
        {225, 400, HitKind::disturbance, "d1"},  // nearer d1
        {230, 400, HitKind::disturbance, "d1"},  // equal distance: the earlier one
        {236, 400, HitKind::disturbance, "d2"},
        {200, 400 + 39 / 1.5 - 0.1, HitKind::disturbance, "d1"},  // vertical weighting
        {500, 430, HitKind::coupling, "c"},
        {500, 400 + 50 / 1.5 + 0.1, HitKind::none, ""},  // beyond the 50-unit band
        {229, 400, HitKind::disturbance, "d1"},
        {810, 400, HitKind::mass, "B"},  // within 5 % of the coupling's end: the mass
        {800 + 100 * 1.04, 400, HitKind::mass, "B"},  // |n|² < 1.1
        {800 + 100 * 1.05, 400, HitKind::none, ""},
    };
    // Vertical offsets count 1.5 times as much as horizontal ones, both for the 39-unit
    // disturbance radius and for the 50-unit coupling band. Near B, (104/100)² = 1.0816 is under
    // 1.1, while (105/100)² = 1.1025 is not.
    for (const auto &c : cases) {
        auto hit = hit_test(doc, c.x, c.y);
        EXPECT_EQ(hit ? hit->kind : HitKind::none, c.kind) << c.x << "," << c.y;
        if (hit) {
            EXPECT_EQ(hit->id, c.id) << c.x << "," << c.y;
        }
    }
    // A coupling hit reports the nearest point on its segment, (500, 400), not the query point; a
    // disturbance hit reports the disturbance's centre.
    auto coupling = hit_test(doc, 500, 430);
    ASSERT_TRUE(coupling);
    EXPECT_DOUBLE_EQ(coupling->x, 500);
    EXPECT_DOUBLE_EQ(coupling->y, 400);
    auto disturbance = hit_test(doc, 210, 405);
    ASSERT_TRUE(disturbance);
    EXPECT_EQ(disturbance->x, 200);
}

TEST(Pick, CouplingEnds) {
    Landscape doc;
    doc.masses = {{"A", MassKind::laptop, 0, 0, 1, 1, 0}, {"B", MassKind::laptop, 1000, 0, 1, 1, 0},
                  {"C", MassKind::laptop, 1000, 0, 1, 1, 0}};
    // B and C coincide, so "same" has zero length and is skipped. A–B is 1000 long, so its first
    // and last 5 % (50 units) are not coupling hits: 49 and 951 miss, while 51 and 949 hit.
    doc.couplings = {{"same", "B", "C", 1}, {"c", "A", "B", 1}};
    EXPECT_FALSE(hit_test(doc, 49, 0));
    EXPECT_EQ(hit_test(doc, 51, 0)->id, "c");  // the coinciding pair is skipped
    EXPECT_EQ(hit_test(doc, 949, 0)->id, "c");
    EXPECT_FALSE(hit_test(doc, 951, 0));
}

TEST(Pick, Strata) {
    Landscape doc;
    for (int i = 0; i < 9; ++i) doc.masses.push_back({"m" + std::to_string(i), MassKind::laptop, -999, -999, 1, 1, 0});
    doc.strata = {{"wide", 8, 0.1, 0.6, Status::completed}, {"narrow", 8, 0.2, 0.25, Status::running},
                  {"zero", 0, 0.5, 0.5, Status::idle}};
    // With nine lanes, each 40 units tall from y 812, lane 8 spans 1132 to 1172.
    double lane_h = 360.0 / 9;  // picking follows the document's nine lanes
    double lane8 = 812 + 8 * lane_h + 1;
    // At x 0.22 × 1160 both strata cover the point, and narrow is the one reported.
    EXPECT_EQ(hit_test(doc, 0.22 * 1160, lane8)->id, "narrow");
    EXPECT_EQ(hit_test(doc, 0.5 * 1160, lane8)->id, "wide");
    auto at = hit_test(doc, 0.5 * 1160, 1172);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->y, 1172);  // the query point itself
    EXPECT_FALSE(hit_test(doc, 0.5 * 1160, 1172.01));
    // A zero-length stratum: 4/1160 left of its start to 7/1160 right of it.
    EXPECT_EQ(hit_test(doc, 0.5 * 1160 - 3.9, 813)->id, "zero");
    EXPECT_EQ(hit_test(doc, 0.5 * 1160 + 6.9, 813)->id, "zero");
    EXPECT_FALSE(hit_test(doc, 0.5 * 1160 - 4.1, 813));
    EXPECT_FALSE(hit_test(doc, 0.5 * 1160 + 7.1, 813));
    EXPECT_FALSE(hit_test(Landscape{}, 500, 900));
}
