// The engine through its C interface only, on a real Vulkan device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "field_engine.h"
#include "host_image.hpp"

namespace {

std::string doc(const std::string &masses = "[]", const std::string &disturbances = "[]",
                const std::string &couplings = "[]") {
    return R"({"time":0,"masses":)" + masses + R"(,"disturbances":)" + disturbances +
           R"(,"plinths":[],"couplings":)" + couplings + R"(,"strata":[]})";
}

uint32_t set(FeHandle *h, const std::string &text, std::string *error = nullptr) {
    char err[512] = "untouched";
    uint32_t r = fe_set_landscape(h, reinterpret_cast<const uint8_t *>(text.data()), text.size(), err, sizeof err);
    if (error) *error = err;
    return r;
}

class Interface : public ::testing::Test {
protected:
    void SetUp() override {
        char err[512] = "";
        h = fe_create(err, sizeof err, 1160, 812);
        ASSERT_NE(h, nullptr) << err;
    }
    void TearDown() override { fe_destroy(h); }
    FeHandle *h = nullptr;
};

}  // namespace

TEST_F(Interface, DocumentsAcceptedUnchangedRefused) {
    EXPECT_EQ(set(h, doc()), 0u);  // the first is accepted, even empty
    EXPECT_EQ(set(h, doc()), 2u);
    std::string later = doc();
    later.replace(later.find("\"time\":0"), 8, "\"time\":99");
    EXPECT_EQ(set(h, later), 2u);  // only the time differs

    std::string masses = R"([{"id":"m","kind":"laptop","x":100,"y":100,"extentX":50,"extentY":50,"seed":0}])";
    EXPECT_EQ(set(h, doc(masses)), 0u);
    std::string error;
    EXPECT_EQ(set(h, "{nope", &error), 1u);
    EXPECT_EQ(error.rfind("landscape: ", 0), 0u) << error;
    // The refused document left the previous one in place.
    EXPECT_EQ(fe_pick(h, nullptr, 100, 100), 3u);

    char tiny[8];
    EXPECT_EQ(fe_set_landscape(h, reinterpret_cast<const uint8_t *>("x"), 1, tiny, sizeof tiny), 1u);
    EXPECT_STREQ(tiny, "landsca");
    EXPECT_EQ(fe_set_landscape(h, nullptr, 0, nullptr, 0), 1u);
}

TEST_F(Interface, PickBeforeFirstFrameAndIdTruncation) {
    std::string long_id(200, 'x');
    std::string masses = R"([{"id":")" + long_id + R"(","kind":"desktop","x":100,"y":100,"extentX":50,"extentY":50,"seed":0}])";
    ASSERT_EQ(set(h, doc(masses)), 0u);
    FeHit hit;
    // zoom 1, centre (580, 406), 1160 × 812: view points are world points.
    EXPECT_EQ(fe_pick(h, &hit, 100, 100), 3u);
    EXPECT_EQ(std::strlen(hit.id), 127u);
    EXPECT_EQ(hit.x, 100);
    EXPECT_EQ(fe_pick(h, &hit, 600, 600), 0u);
    EXPECT_EQ(hit.kind, 0u);
    EXPECT_STREQ(hit.id, "");
}

TEST_F(Interface, NullTargetDrawsNothingButConsumesInputs) {
    fe_input(h, 1, 10, 0, 0, 5.0);
    fe_input(h, 99, 1, 1, 1, 6.0);  // unknown kinds are ignored
    FeFrame f = fe_render(h, nullptr, 100, 100, 0.016, 7.0);
    EXPECT_EQ(f.status, 1u);
    EXPECT_EQ(f.cadence, 1u);
    EXPECT_EQ(f.band, 1u);
    EXPECT_EQ(f.zoom, 0);
    EXPECT_EQ(f.width, 0);
    EXPECT_EQ(f.inputs, 1u);
    EXPECT_EQ(f.input_timestamp, 5.0);
    EXPECT_EQ(fe_render(h, nullptr, 100, 100, 0.016, 7.0).inputs, 0u);
}

TEST_F(Interface, RendersIntoHostImage) {
    HostImage image(h, 64, 48);
    FeFrame f = fe_render(h, image.target(), 64, 48, 1.0 / 60, 1.0);
    EXPECT_EQ(f.status, 0u);
    EXPECT_EQ(f.zoom, 1);
    EXPECT_EQ(f.cx, 580);
    EXPECT_EQ(f.cy, 406);
    EXPECT_EQ(f.width, 1160);
    EXPECT_EQ(f.height, 812);
    EXPECT_EQ(f.band, 1u);
    // Far 42 × 110, middle and near rows and columns, two triangles each.
    EXPECT_GT(f.instances, 2u * 42 * 110);
    // The sheet is opaque: the clear colour under fills, lines and cores.
    auto pixels = image.read();
    for (size_t i = 3; i < pixels.size(); i += 4) ASSERT_EQ(pixels[i], 255) << i;
}

TEST_F(Interface, CameraHomeAndClamps) {
    fe_resize(h, 160, 120);  // the camera's numbers don't depend on the view; a small one draws fast
    HostImage image(h, 32, 32);
    fe_input(h, 3, 3, 0, 0, 0);  // zoom about the centre to 3
    FeFrame f = fe_render(h, image.target(), 32, 32, 1.0 / 60, 0);
    EXPECT_EQ(f.zoom, 3);
    fe_input(h, 3, 1.5, 0, 0, 0);
    EXPECT_EQ(fe_render(h, image.target(), 32, 32, 1.0 / 60, 0).zoom, 3.4);
    fe_input(h, 1, 1e6, 0, 0, 0);  // pan far to the right
    EXPECT_EQ(fe_render(h, image.target(), 32, 32, 1.0 / 60, 0).cx, 1420);

    fe_input(h, 4, 0, 0, 0, 0);  // home
    int arrived = 0;
    for (int frame = 1; frame <= 200 && !arrived; ++frame) {
        f = fe_render(h, image.target(), 32, 32, 1.0 / 60, frame / 60.0);
        if (f.zoom == 1 && f.cx == 580 && f.cy == 406) arrived = frame;
    }
    EXPECT_GT(arrived, 0);
}

TEST_F(Interface, HomeFromZoomThreeArrivesAtFrame67) {
    fe_resize(h, 160, 120);  // the camera's numbers don't depend on the view; a small one draws fast
    HostImage image(h, 32, 32);
    fe_input(h, 3, 3, 0, 0, 0);
    fe_render(h, image.target(), 32, 32, 0, 0);
    fe_input(h, 4, 0, 0, 0, 0);
    fe_render(h, image.target(), 32, 32, 0, 0);  // takes the input; dt 0 moves nothing
    FeFrame f{};
    for (int frame = 1; frame <= 67; ++frame) {
        f = fe_render(h, image.target(), 32, 32, 1.0 / 60, frame / 60.0);
        if (frame == 66) {
            EXPECT_FALSE(f.zoom == 1 && f.cx == 580 && f.cy == 406);
        }
    }
    f = fe_render(h, image.target(), 32, 32, 1.0 / 60, 68 / 60.0);  // reports the camera the 67th step left
    EXPECT_EQ(f.zoom, 1);
    EXPECT_EQ(f.cx, 580);
    EXPECT_EQ(f.cy, 406);
}

TEST_F(Interface, CadenceGoesIdleAndWakesOnInput) {
    HostImage image(h, 32, 32);
    ASSERT_EQ(set(h, doc()), 0u);
    EXPECT_EQ(fe_cadence(h, 0), 1u);  // a document is pending
    fe_render(h, image.target(), 32, 32, 0.016, 0);
    FeFrame f = fe_render(h, image.target(), 32, 32, 0.016, 10);
    EXPECT_EQ(f.cadence, 0u);
    EXPECT_EQ(fe_cadence(h, 10), 0u);
    fe_input(h, 5, 0, 0, 0, 10);
    EXPECT_EQ(fe_cadence(h, 10), 1u);
    fe_render(h, image.target(), 32, 32, 0.016, 10);
    EXPECT_EQ(fe_cadence(h, 11.5), 1u);  // within 1.6 s of the grab
    EXPECT_EQ(fe_cadence(h, 11.7), 0u);
}

TEST_F(Interface, ExportSizes) {
    uint32_t w = 0, hgt = 0;
    EXPECT_EQ(fe_export(h, nullptr, 0, &w, &hgt, 0), 4u);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(hgt, 1u);

    fe_resize(h, 100, 50);
    HostImage image(h, 100, 50);
    fe_render(h, image.target(), 100, 50, 0, 0);  // applies the resize
    size_t len = fe_export(h, nullptr, 0, &w, &hgt, 1);
    ASSERT_EQ(len, 100u * 50 * 4);
    EXPECT_EQ(w, 100u);
    std::vector<uint8_t> rgba(len, 0);
    EXPECT_EQ(fe_export(h, rgba.data(), len - 1, nullptr, nullptr, 1), len);  // too small: nothing copied
    EXPECT_EQ(rgba[3], 0);
    fe_export(h, rgba.data(), len, nullptr, nullptr, 1);
    // Every row, the last pixel included, is filled; the field's dark blue comes out blue-last.
    EXPECT_EQ(rgba[len - 1], 255);
    EXPECT_LE(rgba[0], rgba[2]);
    EXPECT_EQ(fe_export(h, nullptr, 0, &w, &hgt, 2.5), 250u * 125 * 4);
}

TEST_F(Interface, BadNumbersNeverPoisonTheCamera) {
    HostImage image(h, 16, 16);
    double nan = std::nan("");
    fe_input(h, 1, nan, 0, 0, 0);
    fe_input(h, 2, nan, nan, nan, 0);
    fe_keep(h, nan, 0, 0, 0);
    fe_resize(h, nan, -5);
    FeFrame f = fe_render(h, image.target(), 16, 16, nan, 0);
    EXPECT_EQ(f.zoom, 1);
    EXPECT_EQ(f.cx, 580);
    EXPECT_EQ(f.width, 1);
    EXPECT_EQ(f.height, 1);
}
