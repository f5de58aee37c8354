#include <gtest/gtest.h>

#include <cmath>

#include "runtime.hpp"

using namespace field;

namespace {
Disturbance disturbance(const std::string &id, double energy, Status status = Status::running, double since = 0) {
    Disturbance d;
    d.id = id;
    d.energy = energy;
    d.extent = 1;
    d.status = status;
    d.status_since = since;
    return d;
}
Plinth plinth(const std::string &id, double x, double presence = 1) {
    Plinth p;
    p.id = id;
    p.x = x;
    p.y = 100;
    p.extent_x = p.extent_y = 20;
    p.presence = presence;
    return p;
}
}  // namespace

TEST(Runtime, DisturbanceFadesInAndOut) {
    Runtime rt;
    Landscape doc;
    doc.disturbances = {disturbance("a", 1)};
    rt.sync(doc, 0);
    rt.step(0.1, 0.1);
    EXPECT_NEAR(rt.disturbances().at("a").energy, 1 - std::exp(-0.26), 1e-12);

    // Leaves the document: its state decays and survives until a sync finds it below 0.002.
    rt.sync(Landscape{}, 0.1);
    ASSERT_EQ(rt.disturbances().count("a"), 1u);
    EXPECT_EQ(rt.disturbances().at("a").energy_target, 0);
    for (int i = 0; i < 100; ++i) rt.step(0.1, 0.2 + i * 0.1);
    EXPECT_LT(rt.disturbances().at("a").energy, 0.002);
    rt.sync(Landscape{}, 10);
    EXPECT_EQ(rt.disturbances().count("a"), 0u);
}

TEST(Runtime, ReturningDisturbanceResumesFromDecayedEnergy) {
    Runtime rt;
    Landscape doc;
    doc.disturbances = {disturbance("a", 1)};
    rt.sync(doc, 0);
    for (int i = 0; i < 30; ++i) rt.step(0.1, i * 0.1);
    rt.sync(Landscape{}, 3);
    rt.step(0.1, 3.1);
    double decayed = rt.disturbances().at("a").energy;
    rt.sync(doc, 3.1);
    EXPECT_EQ(rt.disturbances().at("a").energy, decayed);
}

TEST(Runtime, SharedIdsAndZeroStep) {
    Runtime rt;
    Landscape doc;
    doc.disturbances = {disturbance("a", 1), disturbance("a", 0.5)};
    doc.plinths = {plinth("p", 10)};
    rt.sync(doc, 0);
    EXPECT_EQ(rt.disturbances().size(), 1u);
    EXPECT_EQ(rt.disturbances().at("a").energy_target, 0.5);  // the later one's targets win
    rt.step(0, 0);
    EXPECT_EQ(rt.disturbances().at("a").energy, 0);
    EXPECT_EQ(rt.plinths()[0].presence, 0);
}

TEST(Runtime, PlinthsSlideFadeAndKeepOrder) {
    Runtime rt;
    Landscape doc;
    doc.plinths = {plinth("p", 100), plinth("q", 500), plinth("r", 700)};
    rt.sync(doc, 0);
    EXPECT_EQ(rt.plinths()[0].x, 100);  // enters where it is, without sliding in
    doc.plinths[0].x = 200;
    rt.sync(doc, 0);
    rt.step(0.1, 0.1);
    EXPECT_NEAR(rt.plinths()[0].x - 100, 100 * (1 - std::exp(-0.3)), 1e-9);

    // q leaves: fades at rate 0.9, is still there until a sync sees it below 0.002.
    for (int i = 0; i < 40; ++i) rt.step(0.1, 0.1);  // present first
    Landscape without_q = doc;
    without_q.plinths.erase(without_q.plinths.begin() + 1);
    rt.sync(without_q, 4);
    double before = rt.plinths()[1].presence;
    rt.step(0.1, 4.1);
    EXPECT_NEAR(rt.plinths()[1].presence, before + (0 - before) * (1 - std::exp(-0.09)), 1e-12);
    for (int i = 0; i < 100; ++i) rt.step(0.1, 4.2 + i * 0.1);
    ASSERT_EQ(rt.plinths().size(), 3u);
    rt.sync(without_q, 20);
    ASSERT_EQ(rt.plinths().size(), 2u);
    EXPECT_EQ(rt.plinths()[0].id, "p");
    EXPECT_EQ(rt.plinths()[1].id, "r");
}

TEST(Runtime, FailureFlickersThenDropsAndFades) {
    // The document says the failure happened 2 s before it was made.
    Runtime rt;
    Landscape doc;
    doc.time = 10'000;
    doc.disturbances = {disturbance("f", 1, Status::failed, 8'000)};
    rt.sync(doc, 5);
    const auto &s = rt.disturbances().at("f");
    EXPECT_DOUBLE_EQ(Runtime::status_age(s, 5), 2.0);
    EXPECT_DOUBLE_EQ(Runtime::status_age(s, 6.5), 3.5);

    // Settle the energy under a constant modulated target: within the drop it tends to
    // 1 × (1 − (a − 1.4) / 2.2) × 0.22, and after 3.6 s to nothing.
    Runtime late;
    Landscape old = doc;
    old.disturbances[0].status_since = 0;  // 10 s ago
    late.sync(old, 0);
    for (int i = 0; i < 200; ++i) late.step(0.1, i * 0.1);
    EXPECT_EQ(late.disturbances().at("f").energy, 0);

    // A status seen without a document clock counts from the sync.
    Runtime fresh;
    Landscape undated;
    undated.disturbances = {disturbance("f", 1, Status::failed, 123)};
    fresh.sync(undated, 7);
    EXPECT_DOUBLE_EQ(Runtime::status_age(fresh.disturbances().at("f"), 7.25), 0.25);
    fresh.step(0.1, 7.1);
    double flicker_target = 1 * (1 + 0.45 * std::sin(44 * 0.1));
    EXPECT_NEAR(fresh.disturbances().at("f").energy,
                flicker_target * (1 - std::exp(-(flicker_target > 0 ? 2.6 : 1.1) * 0.1)), 1e-12);
}
