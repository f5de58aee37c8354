// Input calls take only the mailbox lock: they return while a frame holds the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

#include "handle.hpp"

TEST(Locks, InputCallsNeverWaitForAFrame) {
    char err[512] = "";
    FeHandle *h = fe_create(err, sizeof err, 800, 600);
    ASSERT_NE(h, nullptr) << err;
    {
        std::lock_guard frame_in_progress(h->engine_lock);
        auto calls = std::async(std::launch::async, [h] {
            fe_input(h, 1, 5, 5, 0, 1);
            fe_keep(h, 10, 10, 10, 10);
            fe_resize(h, 640, 480);
            FeHit hit;
            fe_pick(h, &hit, 10, 10);
            fe_select(h, &hit, 10, 10, 2);
            const char *doc = R"({"time":0,"masses":[],"disturbances":[],"plinths":[],"couplings":[],"strata":[]})";
            return fe_set_landscape(h, reinterpret_cast<const uint8_t *>(doc), std::strlen(doc), nullptr, 0) +
                   fe_cadence(h, 0);  // answered from the mailbox: work is queued
        });
        ASSERT_EQ(calls.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(calls.get(), 1u);
    }
    FeFrame f = fe_render(h, nullptr, 1, 1, 0, 0);
    EXPECT_EQ(f.inputs, 3u);  // pan, keep, select
    fe_destroy(h);
}
