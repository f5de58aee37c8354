#pragma once
// The host-side value types of the FIELD: cameras, bands, cadences, frames and hits.
// Shared by the engine wrapper, the presenter, the view and the label overlay.
#include <cstdint>
#include <string>

namespace tarsel {

// The camera of one rendered frame; view and world y both point down.
struct FrameCamera {
    double zoom = 1, cx = 580, cy = 406, width = 0, height = 0;

    double scale() const { return width / 1160.0 * zoom; }
    struct Point {
        double x = 0, y = 0;
        bool operator==(const Point &) const = default;
    };
    Point toView(double wx, double wy) const {
        const double s = scale();
        return {(wx - cx) * s + width / 2, (wy - cy) * s + height / 2};
    }
    bool operator==(const FrameCamera &) const = default;
};

enum class ZoomBand : uint32_t { strata = 0, environment = 1, proximity = 2 };

// How soon the engine wants its next frame: every n-th refresh, or none until woken.
struct Cadence {
    uint32_t stride = 1;  // 0 means idle
    static Cadence idle() { return {0}; }
    static Cadence every(uint32_t n) { return {n}; }
    bool isIdle() const { return stride == 0; }
    bool operator==(const Cadence &) const = default;
};

struct RenderResult {
    bool drawn = false;
    Cadence cadence;
    double cpuMs = 0;
    double inputTimestamp = 0;
    int inputs = 0;
    int instances = 0;
    FrameCamera camera;
    ZoomBand band = ZoomBand::environment;
};

// An entity under a point.
struct Hit {
    enum class Kind : uint32_t { disturbance = 1, coupling = 2, mass = 3, stratum = 4 };
    Kind kind = Kind::disturbance;
    std::string id;
    double x = 0, y = 0;
    bool operator==(const Hit &) const = default;
};

}  // namespace tarsel
