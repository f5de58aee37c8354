// The engine wrapper on a real Vulkan device: result mapping, messages, refusals,
// and a creation that fails leaving nothing behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "engine/FieldEngine.hpp"
#include "field_engine.h"
#include "support/Fixture.hpp"

using namespace tarsel;
using tarsel::testing::fixture;

TEST(FieldEngineMapping, RenderResultsMapBandsStridesAndStatus) {
    struct Case {
        uint32_t status, cadence, band;
        bool drawn;
        Cadence expectCadence;
        ZoomBand expectBand;
    } cases[] = {
        {0, 1, 0, true, Cadence::every(1), ZoomBand::strata},
        {0, 2, 1, true, Cadence::every(2), ZoomBand::environment},
        {1, 4, 2, false, Cadence::every(4), ZoomBand::proximity},
        {0, 0, 7, true, Cadence::idle(), ZoomBand::environment},
        {5, 3, 3, false, Cadence::every(3), ZoomBand::environment},
    };
    for (const auto &c : cases) {
        const auto r = renderResultFrom(c.status, c.cadence, 1.5, 2.5, 3, 4, FrameCamera{2, 10, 20, 300, 200}, c.band);
        EXPECT_EQ(r.drawn, c.drawn);
        EXPECT_EQ(r.cadence, c.expectCadence) << c.cadence;
        EXPECT_EQ(r.band, c.expectBand) << c.band;
        EXPECT_EQ(r.camera, (FrameCamera{2, 10, 20, 300, 200}));
        EXPECT_EQ(r.cpuMs, 1.5);
        EXPECT_EQ(r.inputTimestamp, 2.5);
        EXPECT_EQ(r.inputs, 3);
        EXPECT_EQ(r.instances, 4);
    }
}

TEST(FieldEngineMapping, HitsOnlyForTheFourKindsWithIdsCutOnACharacter) {
    char id[128] = "run-1";
    for (int64_t kind : {int64_t(0), int64_t(5), int64_t(-1), int64_t(-2147483648LL)}) EXPECT_FALSE(hitFrom(kind, 1, 2, id, sizeof id)) << kind;
    for (int64_t kind : {int64_t(1), int64_t(2), int64_t(3), int64_t(4)}) {
        auto hit = hitFrom(kind, 1, 2, id, sizeof id);
        ASSERT_TRUE(hit);
        EXPECT_EQ(int64_t(hit->kind), kind);
        EXPECT_EQ(hit->id, "run-1");
        EXPECT_EQ(hit->x, 1);
        EXPECT_EQ(hit->y, 2);
    }
    // A 200-byte id as the engine hands it back: its first 127 bytes and a NUL.
    std::string longId(200, 'a');
    std::memcpy(id, longId.data(), 127);
    id[127] = 0;
    EXPECT_EQ(hitFrom(1, 0, 0, id, sizeof id)->id, std::string(127, 'a'));
    // 126 ASCII bytes then a two-byte character cut after its first byte.
    std::string cut = std::string(126, 'b') + "\xC3";
    std::memcpy(id, cut.data(), 127);
    EXPECT_EQ(hitFrom(1, 0, 0, id, sizeof id)->id, std::string(126, 'b'));
    // No NUL within the record at all still stops at 127 bytes.
    std::memset(id, 'c', sizeof id);
    EXPECT_EQ(hitFrom(1, 0, 0, id, sizeof id)->id, std::string(127, 'c'));
}

TEST(FieldEngineMapping, MessagesStopAtTheNulAndReplaceInvalidBytes) {
    char buffer[16] = "bad \xFF byte";
    EXPECT_EQ(messageFrom(buffer, sizeof buffer), "bad \xEF\xBF\xBD byte");
    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(messageFrom(full, sizeof full), "abcd");
}

TEST(FieldEngineDevice, LandscapesAreAcceptedUnchangedOrRefusedWithTheEnginesMessage) {
    FieldEngine engine(1200, 750);
    EXPECT_NE(engine.device(), VK_NULL_HANDLE);
    const std::string busy = fixture("busy-day.landscape.json");
    EXPECT_EQ(engine.setLandscape(busy), LandscapeUpdate::accepted);
    EXPECT_EQ(engine.setLandscape(busy), LandscapeUpdate::unchanged);
    for (const std::string bad : {"{", "[1,2]", "not json"}) {
        try {
            engine.setLandscape(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const FieldEngineError &error) {
            EXPECT_EQ(error.kind(), FieldEngineError::Kind::landscape);
            EXPECT_EQ(error.message().rfind("landscape: ", 0), 0u) << error.message();
            EXPECT_EQ(std::string(error.what()), "landscape refused: " + error.message());
        }
    }
    // The engine kept the busy day: the same document is still unchanged.
    EXPECT_EQ(engine.setLandscape(busy), LandscapeUpdate::unchanged);
}

TEST(FieldEngineDevice, ExportsTheFieldAtTheAskedScale) {
    FieldEngine engine(300, 200);
    engine.setLandscape(fixture("busy-day.landscape.json"));
    const auto image = engine.exportImage(1);
    EXPECT_EQ(image.width, 300u);
    EXPECT_EQ(image.height, 200u);
    EXPECT_EQ(image.rgba.size(), 300u * 200 * 4);
    // One call with room to spare: the whole projection, as long as the engine says.
    const auto residual = engine.exportResidual();
    EXPECT_EQ(residual.size(), fe_export_residual(engine.raw(), nullptr, 0));
    ASSERT_GE(residual.size(), 14u);
    EXPECT_EQ(std::memcmp(residual.data(), "TSLR", 4), 0);
}

TEST(FieldEngineDevice, AFailedCreationThrowsAndLeavesNothingBehind) {
    // Without any Vulkan driver the engine cannot start; run it in a child so the
    // missing driver cannot touch the other tests.
    EXPECT_EXIT(
        {
            setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
            setenv("VK_DRIVER_FILES", "/nonexistent/icd.json", 1);
            try {
                FieldEngine engine(100, 100);
            } catch (const FieldEngineError &error) {
                const bool ok = error.kind() == FieldEngineError::Kind::create &&
                                std::string(error.what()) == "FIELD engine could not start: " + error.message() &&
                                !error.message().empty();
                std::fprintf(stderr, "%s\n", error.what());
                std::exit(ok ? 0 : 2);
            }
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "FIELD engine could not start: ");
}
