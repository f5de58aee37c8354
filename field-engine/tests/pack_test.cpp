/*
 * Tests for Packed, which flattens a Landscape and a Runtime into the fixed-capacity float records
 * the shaders read. The tests cover the caps (8 masses, 8 couplings, 64 disturbances, 16 plinths)
 * and the dropping of references that do not resolve among the packed entries. They also cover a
 * few derived record values and the per-block parameter slots written by pack_params.
 */
#include <gtest/gtest.h>

#include "pack.hpp"

using namespace field;

namespace {
// A desktop mass with extentX 300, so the extentX / 300 ratio in the record's scaled sizes is
// exactly 1.
Mass mass(const std::string &id, double x = 100) {
    Mass m;
    m.id = id;
    m.x = x;
    m.y = 100;
    m.extent_x = 300;
    m.extent_y = 200;
    m.seed = 0.5;
    m.kind = MassKind::desktop;
    return m;
}
}  // namespace

TEST(Pack, MassesAndCouplingsRespectCapacities) {
    Landscape doc;
    for (int i = 0; i < 9; ++i) doc.masses.push_back(mass("m" + std::to_string(i)));
    // c-unknown names no mass, and c-ninth names m8, which is past the eight-mass cap. Both are
    // dropped, so the eight slots go to c0 through c7, and record 0 is c0: mass 0, mass 1, energy
    // 0.5.
    doc.couplings = {{"c-unknown", "m0", "nowhere", 1}, {"c-ninth", "m0", "m8", 1}};
    for (int i = 0; i < 9; ++i) doc.couplings.push_back({"c" + std::to_string(i), "m0", "m1", 0.5});
    Packed p;
    p.pack_statics(doc);
    EXPECT_EQ(p.mass_count, 8u);
    EXPECT_EQ(p.coupling_count, 8u);  // skipped couplings don't count toward the eight
    EXPECT_EQ(p.couplings[0], 0);
    EXPECT_EQ(p.couplings[1], 1);
    EXPECT_FLOAT_EQ(p.couplings[2], 0.5f);
    // Mass record: depth, rim, pull scale with extentX / 300; tint by kind.
    EXPECT_FLOAT_EQ(p.masses[4], 72);
    EXPECT_FLOAT_EQ(p.masses[5], 27);
    EXPECT_FLOAT_EQ(p.masses[6], 30);
    EXPECT_FLOAT_EQ(p.masses[7], 0.34f + 0.06f);
    EXPECT_FLOAT_EQ(p.masses[9], 168);
}

TEST(Pack, StrataLanes) {
    Landscape doc;
    doc.masses = {mass("a"), mass("b"), mass("c")};
    doc.strata = {{"s", 9, 0.1, 0.2, Status::failed}};
    Packed p;
    p.pack_statics(doc);
    // Lane 9 with three masses is stored as 2, one below the mass count, and with no masses it
    // becomes 0; a failed status packs as 2.
    EXPECT_EQ(p.strata[2], 2);
    EXPECT_EQ(p.strata[3], 2);  // failed
    doc.masses.clear();
    p.pack_statics(doc);
    EXPECT_EQ(p.strata[2], 0);
}

TEST(Pack, DisturbancesUseRuntimeEnergyAndCap) {
    Landscape doc;
    for (int i = 0; i < 65; ++i) {
        Disturbance d;
        d.id = "d" + std::to_string(i);
        d.energy = 1;
        d.extent = 0.5;
        d.rate = 1;
        doc.disturbances.push_back(d);
    }
    Runtime none;
    Packed p;
    p.pack_disturbances(doc, none);  // no runtime state: document values
    EXPECT_EQ(p.disturbance_count, 64u);
    EXPECT_FLOAT_EQ(p.disturbances[2], 30 + 22);
    EXPECT_FLOAT_EQ(p.disturbances[3], 52 * (0.62f + 0.11f));
    EXPECT_FLOAT_EQ(p.disturbances[4], 0.9f + 1.15f);

    Runtime fresh;
    fresh.sync(doc, 0);  // every state starts at energy 0, so nothing is drawn yet
    p.pack_disturbances(doc, fresh);
    // States whose energy is still zero are left out of the count entirely.
    EXPECT_EQ(p.disturbance_count, 0u);
}

TEST(Pack, PlinthParents) {
    Landscape doc;
    for (int i = 0; i < 17; ++i) {
        Plinth pl;
        pl.id = "p" + std::to_string(i);
        pl.presence = 1;
        doc.plinths.push_back(pl);
    }
    doc.plinths[1].parent_id = "p0";
    doc.plinths[2].parent_id = "p16";  // the seventeenth is not packed
    doc.plinths[3].parent_id = "missing";
    Runtime rt;
    rt.sync(doc, 0);
    // One step so that presences rise above zero; a freshly synced plinth starts at presence 0.
    rt.step(0.1, 0.1);
    Packed p;
    p.pack_plinths(rt);
    EXPECT_EQ(p.plinth_count, 16u);
    auto rec = [&](int i) { return &p.plinths[i * 12]; };
    // A parent found among the packed plinths sets slots 6 and 9 of the child's 12-float record to
    // 1; a parent past the cap, or one that does not exist, leaves them at 0.
    EXPECT_EQ(rec(1)[6], 1);
    EXPECT_EQ(rec(1)[9], 1);
    EXPECT_EQ(rec(2)[6], 0);
    EXPECT_EQ(rec(2)[9], 0);
    EXPECT_EQ(rec(3)[6], 0);
}

TEST(Pack, ParamsAndGrid) {
    Packed p;
    // Zoom 1, centre (580, 406), view 1160 × 812, then 2.5 and 0.016, which land in view.w and
    // counts.w. Because the centre is half the view, the rect starts at 0.
    p.pack_params(1, 580, 406, 1160, 812, 2.5, 0.016);
    const float *grid = p.param(block_far, slot_grid);
    EXPECT_EQ(grid[0], 110);
    EXPECT_EQ(grid[1], 42);
    EXPECT_EQ(grid[2], 1);  // lanes: at least one
    const float *rect = p.param(block_middle, slot_rect);
    EXPECT_FLOAT_EQ(rect[0], 0);
    EXPECT_FLOAT_EQ(rect[3], 812);
    const float *field_rect = p.param(block_residue, slot_field_rect);
    EXPECT_FLOAT_EQ(field_rect[2], 1160);
    const float *wide = p.param(block_near, slot_field_rect);
    // The near block's field rect is widened by 12 % of the width on the left and 16 % of the
    // height at the bottom.
    EXPECT_FLOAT_EQ(wide[0], -0.12f * 1160);
    EXPECT_FLOAT_EQ(wide[3], 812 + 0.16f * 812);
    const float *fill = p.param(block_near, slot_fill);
    EXPECT_FLOAT_EQ(fill[0], 4 * 0.965f / 255);
    EXPECT_FLOAT_EQ(fill[3], 0.965f);
    EXPECT_EQ(p.param(block_field, slot_sheet)[0], 0);
    EXPECT_EQ(p.param(block_far, slot_sheet)[0], 3);
    EXPECT_EQ(p.param(block_near, slot_sheet)[0], 2);
    EXPECT_FLOAT_EQ(p.param(block_far, slot_view)[3], 2.5f);
    EXPECT_FLOAT_EQ(p.param(block_far, slot_counts)[3], 0.016f);
    EXPECT_EQ(p.param(block_residue, slot_layer)[0], 22);  // far row values
}
