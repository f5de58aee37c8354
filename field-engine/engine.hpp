#pragma once
// The rendering state behind the engine lock: camera and goal, viewport, clock,
// runtime, packed records, GPU objects, and the cadence the host should draw at.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "gpu.hpp"
#include "landscape.hpp"
#include "pack.hpp"
#include "pick.hpp"
#include "runtime.hpp"

namespace field {

struct Camera {
    double zoom = 1, cx = 580, cy = 406;
};

inline constexpr Camera home_camera{1, 580, 406};
Camera clamp_camera(Camera c);

enum class Band : uint32_t { strata = 0, environment = 1, proximity = 2 };
Band next_band(Band current, double zoom);

// A queued input, in the stored kinds: 0 pan, 1 zoom at a point, 2 zoom centred,
// 3 home, 4 grab, 5 keep, 6 select.
struct InputEvent {
    uint32_t kind = 0;
    double a = 0, b = 0, c = 0, d = 0;
    double timestamp = 0;
};

struct RenderResult {
    Camera camera;
    double width = 0, height = 0;
    uint32_t masses = 0, disturbances = 0, couplings = 0, plinths = 0, strata = 0;
    uint32_t sheet_instances[3] = {0, 0, 0};
    uint32_t instances = 0;  // every draw's instances, saturated
    Band band = Band::environment;
};

// 0 idle, else the stride.
using Cadence = uint32_t;

class Engine {
public:
    Engine(VulkanContext &ctx, double width, double height);

    void resize(double width, double height);
    void input(const InputEvent &e);
    void select_at(double vx, double vy, double timestamp);
    void set_landscape(LandscapeRef doc);
    RenderResult render(VkImage target, uint32_t width, uint32_t height, double dt, double now);
    Cadence cadence(double now) const;

    // RGBA rows, top first, of the current FIELD at `scale` × the viewport.
    std::vector<uint8_t> export_image(double scale, uint32_t &width, uint32_t &height);
    // The residual projection of the current FIELD ("TSLR" bytes).
    std::vector<uint8_t> export_residual();

    // For tests and the frame report.
    const Camera &camera() const { return camera_; }
    const std::optional<Camera> &goal() const { return goal_; }
    double viewport_width() const { return width_; }
    double viewport_height() const { return height_; }
    double clock() const { return clock_; }
    Band band() const { return band_; }
    bool view_dirty() const { return view_dirty_; }
    bool statics_dirty() const { return statics_dirty_; }
    const Runtime &runtime() const { return runtime_; }
    const Packed &packed() const { return packed_; }
    FieldGpu &gpu() { return gpu_; }

private:
    // Steps the clock and the runtime, packs and uploads; returns the frame's counts.
    RenderResult prepare(double dt);
    void ease_camera(double dt, double now);

    std::optional<Camera> goal_;
    FieldGpu gpu_;
    Runtime runtime_;
    Packed packed_;
    LandscapeRef landscape_;
    Camera camera_;
    double width_, height_;
    double clock_ = 0;
    double last_input_ = -std::numeric_limits<double>::infinity();
    bool statics_dirty_ = true;
    bool view_dirty_ = true;
    Band band_ = Band::environment;
};

}  // namespace field
