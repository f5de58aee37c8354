// The two exports through the C interface only: image sizes and rows, and the
// residual projection decoded back with the host-side reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "field_engine.h"
#include "host_image.hpp"
#include "residual_reader.hpp"

namespace {

const std::string empty_doc = R"({"time":0,"masses":[],"disturbances":[],"plinths":[],"couplings":[],"strata":[]})";

std::string fixture(const char *name) {
    const char *dir = std::getenv("TARSEL_FIXTURES");
    if (!dir) return {};
    std::ifstream in(std::string(dir) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int bucket(double s) { return s > 0.62 ? 3 : s > 0.30 ? 2 : s > 0.11 ? 1 : 0; }

// One engine for the suite, which only ever sees the empty document (a busier one would
// leave fading activities behind); each test sets its own view size, at zoom 1 centred
// on the world.
class Export : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char err[512] = "";
        h = fe_create(err, sizeof err, 1160, 812);
        ASSERT_NE(h, nullptr) << err;
    }
    static void TearDownTestSuite() {
        fe_destroy(h);
        h = nullptr;
    }

    static void setup(FeHandle *h, double width, double height, const std::string &doc) {
        ASSERT_NE(h, nullptr);
        fe_resize(h, width, height);
        char err[512] = "";
        ASSERT_NE(fe_set_landscape(h, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), err, sizeof err), 1u)
            << err;
        fe_keep(h, 580, 406, width / 2, height / 2);
        fe_render(h, nullptr, 0, 0, 0, 0);  // applies all of it
    }

    static tslr::Projection residual(FeHandle *h) {
        const size_t len = fe_export_residual(h, nullptr, 0);
        std::vector<uint8_t> bytes(len);
        EXPECT_EQ(fe_export_residual(h, bytes.data(), bytes.size()), len);
        return tslr::read(bytes);
    }

    static FeHandle *h;
};
FeHandle *Export::h = nullptr;

}  // namespace

TEST_F(Export, ImageSizesAndTheRowsOfA100PixelWideImage) {
    setup(h, 100, 50, empty_doc);
    uint32_t w = 0, hgt = 0;
    EXPECT_EQ(fe_export(h, nullptr, 0, &w, &hgt, 0), 4u);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(hgt, 1u);
    EXPECT_EQ(fe_export(h, nullptr, 0, &w, &hgt, std::nan("")), 4u);
    EXPECT_EQ(fe_export(h, nullptr, 0, &w, &hgt, 2.5), 250u * 125 * 4);
    EXPECT_EQ(w, 250u);
    EXPECT_EQ(hgt, 125u);

    // 100 pixels make 400-byte rows, read back through 512-byte padded ones. A frame drawn
    // into a host image, with nothing advanced (dt 0), is the same picture: every row must
    // land where it belongs, red and blue swapped from the drawable's BGRA.
    HostImage image(h, 100, 50);
    fe_render(h, image.target(), 100, 50, 0, 1);
    const std::vector<uint8_t> bgra = image.read();
    std::vector<uint8_t> rgba(100 * 50 * 4);
    ASSERT_EQ(fe_export(h, rgba.data(), rgba.size(), &w, &hgt, 1), rgba.size());
    ASSERT_EQ(w, 100u);
    ASSERT_EQ(hgt, 50u);
    int differ = 0;
    for (size_t i = 0; i < rgba.size(); i += 4) {
        const bool same = rgba[i] == bgra[i + 2] && rgba[i + 1] == bgra[i + 1] && rgba[i + 2] == bgra[i] &&
                          rgba[i + 3] == bgra[i + 3];
        if (!same && ++differ <= 3) ADD_FAILURE() << "pixel " << i / 4 % 100 << "," << i / 400;
    }
    EXPECT_EQ(differ, 0);
    std::set<std::vector<uint8_t>> rows;
    for (int y = 0; y < 50; ++y) {
        rows.emplace(rgba.begin() + y * 400, rgba.begin() + (y + 1) * 400);
        EXPECT_EQ(rgba[y * 400 + 399], 255) << "row " << y << " ends opaque";
    }
    EXPECT_GE(rows.size(), 5u);  // the rows differ, so a misplaced one would show
}

TEST_F(Export, ResidualOfTheEmptyDocument) {
    setup(h, 1160, 812, empty_doc);
    const tslr::Projection p = residual(h);
    EXPECT_EQ(p.version, 1);
    EXPECT_EQ(p.width, 1160);
    EXPECT_EQ(p.height, 812);
    EXPECT_EQ(p.core_count, 0);
    // At k = 1: fill, widths and alphas of the far, middle and near layers.
    const std::array<std::array<int, 12>, 3> headers{{{5, 6, 8, 230, 9, 12, 16, 22, 17, 33, 61, 100},
                                                      {5, 6, 8, 240, 11, 14, 19, 26, 31, 59, 110, 180},
                                                      {4, 5, 7, 246, 12, 16, 22, 29, 43, 82, 153, 250}}};
    const double steps[3] = {11, 9, 7.5};
    for (size_t l = 0; l < 3; ++l) {
        SCOPED_TRACE("layer " + std::to_string(l));
        const tslr::Layer &layer = p.layers[l];
        for (size_t b = 0; b < 4; ++b) {
            EXPECT_EQ(layer.fill[b], headers[l][b]);
            EXPECT_EQ(layer.widths[b], headers[l][4 + b]);
            EXPECT_EQ(layer.alphas[b], headers[l][8 + b]);
        }
        double previous_mean = -1e9;
        for (size_t i = 0; i < layer.rows.size(); ++i) {
            const tslr::Row &row = layer.rows[i];
            // No masses: the base ink everywhere; articulation 1: never dashed.
            for (size_t c = 0; c < 9; c += 3) {
                EXPECT_EQ(row.tints[c], 226);
                EXPECT_EQ(row.tints[c + 1], 223);
                EXPECT_EQ(row.tints[c + 2], 215);
            }
            EXPECT_EQ(row.articulation, 255);
            bool visible = false, flat = true;
            double mean = 0;
            for (int j = 0; j < 48; ++j) {
                visible = visible || (row.y[j] >= -32 * 4 && row.y[j] <= (812 + 32) * 4);
                flat = flat && row.y[j] == row.y[0];
                mean += row.y[j] / 48.0;
            }
            EXPECT_TRUE(visible) << "row " << i;
            EXPECT_FALSE(flat) << "row " << i << ": the medium undulates";
            EXPECT_GT(mean, previous_mean) << "rows run top to bottom";
            previous_mean = mean;
            for (int s = 0; s < 47; ++s) {
                EXPECT_TRUE(row.drawn(s));
                // The bucket of the unrounded slope, within the quarter units' rounding.
                const int dq = std::abs(row.y[s + 1] - row.y[s]);
                const int lo = bucket((dq - 1) / 4.0 / steps[l]), hi = bucket((dq + 1) / 4.0 / steps[l]);
                EXPECT_TRUE(row.slope(s) >= lo && row.slope(s) <= hi) << "row " << i << " segment " << s;
            }
        }
    }
    // The sheet's rows reach 90 view units below the view; the sampled rows entirely
    // below it (more than 32 units) are left out. Far rows are 44 units apart, middle 28.
    EXPECT_EQ(p.layers[0].row_count, 20);  // of 21 sampled
    EXPECT_EQ(p.layers[1].row_count, 31);  // of 33
    EXPECT_GE(p.layers[2].row_count, 47);  // of 51, the 48th within a few units of the limit
    EXPECT_LE(p.layers[2].row_count, 48);

    // Zoomed in to 2 the lines widen with the scale, once a frame has taken the input:
    // an export leaves the queued input where it is.
    fe_input(h, 2, 2.0, 0, 0, 1);
    EXPECT_EQ(residual(h).layers[0].widths[0], 9);
    fe_render(h, nullptr, 0, 0, 0, 0);
    const tslr::Projection zoomed = residual(h);
    fe_input(h, 2, 0.5, 0, 0, 2);
    fe_render(h, nullptr, 0, 0, 0, 0);
    const std::array<std::array<int, 4>, 3> widths{{{18, 24, 32, 43}, {22, 29, 39, 52}, {24, 32, 43, 58}}};
    for (size_t l = 0; l < 3; ++l)
        for (size_t b = 0; b < 4; ++b) EXPECT_EQ(zoomed.layers[l].widths[b], widths[l][b]) << l << "," << b;
}

TEST_F(Export, ResidualOfTheBusyDayCarriesItsCoresTintsAndDashes) {
    const std::string text = fixture("busy-day.landscape.json");
    ASSERT_FALSE(text.empty());
    char err[512] = "";
    std::unique_ptr<FeHandle, void (*)(FeHandle *)> busy(fe_create(err, sizeof err, 1200, 750), fe_destroy);
    ASSERT_NE(busy, nullptr) << err;
    setup(busy.get(), 1200, 750, text);
    {
        HostImage image(busy.get(), 32, 32);
        for (int i = 1; i <= 3; ++i) fe_render(busy.get(), image.target(), 32, 32, 0.1, 0.1 * i);
    }
    const tslr::Projection p = residual(busy.get());
    EXPECT_EQ(p.width, 1200);
    EXPECT_EQ(p.height, 750);

    // k = 1200 / 1160; the view's top-left is world (0, 43.5). Long-failed activities have
    // faded away; every other one has a core, in document order, drawn at 1.3 × 3.4k × 3.2.
    const double k = 1200.0 / 1160.0;
    const auto doc = nlohmann::json::parse(text)["landscape"]["disturbances"];
    struct Colour {
        const char *status;
        int r, g, b;
    };
    const Colour colours[] = {{"running", 240, 195, 116}, {"waiting", 150, 175, 196}, {"completed", 180, 210, 175},
                              {"idle", 230, 227, 219}};
    std::vector<nlohmann::json> drawn;
    for (const auto &d : doc)
        if (d["status"] != "failed") drawn.push_back(d);
    ASSERT_EQ(p.core_count, drawn.size());
    for (size_t i = 0; i < drawn.size(); ++i) {
        SCOPED_TRACE(drawn[i]["id"].get<std::string>());
        const tslr::Core &c = p.cores[i];
        EXPECT_NEAR(c.x, 4 * drawn[i]["x"].get<double>() * k, 0.6);
        EXPECT_NEAR(c.y, 4 * (drawn[i]["y"].get<double>() - 43.5) * k, 0.6);
        EXPECT_EQ(c.radius, 45);
        EXPECT_GT(c.weight, 0);
        bool known = false;
        for (const Colour &col : colours)
            if (drawn[i]["status"] == col.status) {
                known = true;
                EXPECT_EQ(c.red, col.r);
                EXPECT_EQ(c.green, col.g);
                EXPECT_EQ(c.blue, col.b);
            }
        EXPECT_TRUE(known);
    }

    // The masses tint the lines near them and the activities' low articulation dashes them.
    int tinted = 0, dimmed = 0, cut = 0;
    for (const tslr::Layer &layer : p.layers)
        for (const tslr::Row &row : layer.rows) {
            for (size_t c = 0; c < 9; c += 3) tinted += row.tints[c] != 226 || row.tints[c + 1] != 223;
            dimmed += row.articulation < 250;
            for (int s = 0; s < 47; ++s) cut += !row.drawn(s);
        }
    EXPECT_GT(tinted, 10);
    EXPECT_GT(dimmed, 3);
    EXPECT_GT(cut, 10);
}

TEST_F(Export, ATallViewWritesAtMost255RowsPerLayer) {
    // 10000 units tall: the near layer's 512 rows give 256 sampled rows, all in view.
    setup(h, 1160, 10000, empty_doc);
    const tslr::Projection p = residual(h);
    ASSERT_EQ(p.layers[2].row_count, 255);
    // The first 255 of them, top to bottom: sampled rows are 18 units apart from −5.4.
    const tslr::Row &last = p.layers[2].rows[254];
    double mean = 0;
    for (int j = 0; j < 48; ++j) mean += last.y[j] / 4.0 / 48;
    EXPECT_NEAR(mean, -5.4 + 18 * 254, 6);
    EXPECT_LT(p.layers[0].row_count, 255);
    EXPECT_LT(p.layers[1].row_count, 255);
}
