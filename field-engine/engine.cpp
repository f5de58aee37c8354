/*
 * Holds the view state of one field rendering: a camera that queued inputs move or that eases
 * toward a goal, a viewport, a clock, the runtime, the packed records and the GPU object. render
 * runs prepare, which clamps dt, steps the clock and runtime, repacks, uploads and counts
 * instances; it then encodes the frame and only afterwards eases the camera, so an eased move
 * shows on the next frame. export_image and export_residual call prepare with dt 0, which repacks
 * without advancing time. cadence turns time since the last input, and any motion the runtime has
 * left, into a draw stride for the host.
 */
#include "engine.hpp"

#include "field_residual.hpp"

#include <algorithm>
#include <cmath>

namespace field {

// Limits zoom to 0.34–3.4 and the centre to a fixed world box; e.g. {5, 2000, -500} comes back as
// {3.4, 1420, -260}.
Camera clamp_camera(Camera c) {
    return {std::clamp(c.zoom, 0.34, 3.4), std::clamp(c.cx, -260.0, 1420.0), std::clamp(c.cy, -260.0, 1300.0)};
}

// Thresholds differ by direction, so the band does not flicker at a boundary: strata moves to
// environment above 0.72 but returns only below 0.58, so a zoom of 0.65 keeps whichever band is
// current. Proximity is entered above 1.7 and left below 1.45.
Band next_band(Band current, double z) {
    switch (current) {
    case Band::strata: return z > 0.72 ? Band::environment : Band::strata;
    case Band::environment: return z < 0.58 ? Band::strata : z > 1.7 ? Band::proximity : Band::environment;
    case Band::proximity: return z < 1.45 ? Band::environment : Band::proximity;
    }
    // Reached only for a Band value outside the three enumerators.
    return Band::environment;
}

// Width and height are floored at 1 before they reach bake_size and the view maths, so a
// zero-sized host never divides by zero.
Engine::Engine(VulkanContext &ctx, double width, double height)
    : gpu_(ctx, bake_size(std::max(width, 1.0), std::max(height, 1.0))),
      landscape_(std::make_shared<Landscape>()),
      width_(std::max(width, 1.0)),
      height_(std::max(height, 1.0)) {
    // lavapipe compiles pipelines at their first draw: draw every one now, with the
    // compute pass, so the first real frame is not the slow one.
    packed_.pack_params(camera_.zoom, camera_.cx, camera_.cy, width_, height_, clock_, 0);
    // Statics are uploaded as changed on this first upload, so every static buffer holds the empty
    // records before anything is drawn.
    gpu_.upload(packed_, true);
    // Counts of one for every layer, the strata and the disturbances make encode issue every draw
    // and the residual compute once.
    gpu_.project_residual({1, 1, 1, 1, 1}, {1, 1, 1});
}

void Engine::resize(double width, double height) {
    width = std::max(width, 1.0);
    height = std::max(height, 1.0);
    // After flooring, an unchanged size rebuilds nothing on the GPU and leaves the view clean.
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    gpu_.resize_field(bake_size(width, height));
    view_dirty_ = true;
}

// Turns view-space deltas into world units through the current scale s. Kinds 0–4 stamp
// last_input_, which keeps cadence at full rate for 1.6 s. Kind 5 moves the camera but only marks
// the view dirty.
void Engine::input(const InputEvent &e) {
    double s = view_scale(width_, camera_.zoom);
    switch (e.kind) {
    case 0:
        // A pan of e.a pixels moves the centre by e.a/s world units and cancels any goal in
        // progress.
        camera_.cx += e.a / s;
        camera_.cy += e.b / s;
        goal_.reset();
        break;
    case 1: {
        double z = std::clamp(camera_.zoom * e.a, 0.34, 3.4);
        double s2 = view_scale(width_, z);
        // Keeps the world point under (e.b, e.c) fixed: that point is e.b/s plus the left edge,
        // and the new centre is solved from it at scale s2. Check: if the zoom is already clamped
        // so z is unchanged, then s2 = s and the centre does not move.
        camera_.cx = e.b / s + (camera_.cx - width_ / (2 * s)) - e.b / s2 + width_ / (2 * s2);
        camera_.cy = e.c / s + (camera_.cy - height_ / (2 * s)) - e.c / s2 + height_ / (2 * s2);
        camera_.zoom = z;
        goal_.reset();
        break;
    }
    // Zooms about the current centre, with no pan correction; any goal is left running.
    case 2: camera_.zoom = std::clamp(camera_.zoom * e.a, 0.34, 3.4); break;
    // Home sets a goal rather than the camera, so the view eases back instead of jumping.
    case 3: goal_ = home_camera; break;
    case 4: goal_.reset(); break;
    case 5: {
        camera_.zoom = std::clamp(camera_.zoom, 0.34, 3.4);
        double sk = view_scale(width_, camera_.zoom);
        // Places the world point (e.a, e.b) at the view point (e.c, e.d) by solving vx = (wx −
        // left edge)·s for the centre.
        camera_.cx = e.a - e.c / sk + width_ / (2 * sk);
        camera_.cy = e.b - e.d / sk + height_ / (2 * sk);
        view_dirty_ = true;
        break;
    }
    // Kinds 6 and above return before the clamp and do not count as input.
    default: return;
    }
    camera_ = clamp_camera(camera_);
    if (e.kind <= 4) last_input_ = e.timestamp;
}

// Maps the view point to world coordinates in the same way as input. A mass hit sets a goal at
// zoom 1.7 or higher, and a disturbance or coupling hit one at 2.2 or higher, so a deeper zoom is
// kept. Any other hit, or a miss, sets no goal but still stamps last_input_.
void Engine::select_at(double vx, double vy, double timestamp) {
    double s = view_scale(width_, camera_.zoom);
    double wx = vx / s + (camera_.cx - width_ / (2 * s));
    double wy = vy / s + (camera_.cy - height_ / (2 * s));
    if (auto hit = hit_test(*landscape_, wx, wy)) {
        if (hit->kind == HitKind::mass) goal_ = clamp_camera({std::max(camera_.zoom, 1.7), hit->x, hit->y});
        else if (hit->kind == HitKind::disturbance || hit->kind == HitKind::coupling)
            goal_ = clamp_camera({std::max(camera_.zoom, 2.2), hit->x, hit->y});
    }
    last_input_ = timestamp;
}

void Engine::set_landscape(LandscapeRef doc) {
    // The runtime syncs against the new document at the current clock before the swap. The statics
    // are repacked at the next prepare.
    runtime_.sync(*doc, clock_);
    landscape_ = std::move(doc);
    statics_dirty_ = true;
}

RenderResult Engine::prepare(double dt) {
    // A stall of several seconds advances the clock by at most 0.1 s, and a negative dt by
    // nothing.
    dt = std::clamp(dt, 0.0, 0.1);
    clock_ += dt;
    camera_ = clamp_camera(camera_);
    runtime_.step(dt, clock_);
    // Captured before the flag is cleared, so that upload still rewrites the static buffers this
    // frame.
    bool statics_changed = statics_dirty_;
    if (statics_dirty_) {
        packed_.pack_statics(*landscape_);
        statics_dirty_ = false;
    }
    packed_.pack_disturbances(*landscape_, runtime_);
    packed_.pack_plinths(runtime_);
    packed_.pack_params(camera_.zoom, camera_.cx, camera_.cy, width_, height_, clock_, dt);
    gpu_.upload(packed_, statics_changed);

    RenderResult r;
    r.camera = camera_;
    r.width = width_;
    r.height = height_;
    r.masses = packed_.mass_count;
    r.disturbances = packed_.disturbance_count;
    r.couplings = packed_.coupling_count;
    r.plinths = packed_.plinth_count;
    r.strata = packed_.strata_count;
    double s = view_scale(width_, camera_.zoom);
    VisibleRect rect = visible_rect(camera_.zoom, camera_.cx, camera_.cy, width_, height_);
    // Summed in 64 bits and saturated to UINT32_MAX. Each sheet grid cell counts as two instances.
    uint64_t total = static_cast<uint64_t>(r.strata) + r.disturbances;
    for (size_t l = 0; l < 3; ++l) {
        Grid g = sheet_grid(sheet_layers[l], s, rect);
        r.sheet_instances[l] = g.rows * g.columns * 2;
        total += r.sheet_instances[l];
    }
    r.instances = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    // The band moves only as frames are prepared, one hysteresis step per frame.
    band_ = next_band(band_, camera_.zoom);
    r.band = band_;
    return r;
}

static FrameCounts frame_counts(const RenderResult &r) {
    return {r.sheet_instances[0], r.sheet_instances[1], r.sheet_instances[2], r.strata, r.disturbances};
}

// Each frame closes a fraction k = 1 − e^(−7·dt) of the gap; at dt = 1/60, k ≈ 0.110. The camera
// snaps to the goal within 0.001 of zoom and 0.4 world units. While a goal remains, last_input_ is
// refreshed, so cadence stays at 1.
void Engine::ease_camera(double dt, double now) {
    if (!goal_) return;
    double dz = goal_->zoom - camera_.zoom, dx = goal_->cx - camera_.cx, dy = goal_->cy - camera_.cy;
    if (std::abs(dz) < 0.001 && std::abs(dx) < 0.4 && std::abs(dy) < 0.4) {
        camera_ = *goal_;
        goal_.reset();
    } else {
        double k = 1 - std::exp(-7 * dt);
        camera_.zoom += k * dz;
        camera_.cx += k * dx;
        camera_.cy += k * dy;
    }
    if (goal_) last_input_ = now;
}

RenderResult Engine::render(VkImage target, uint32_t width, uint32_t height, double dt, double now) {
    RenderResult r = prepare(dt);
    gpu_.encode(target, width, height, frame_counts(r));
    // The encoded frame reflects the current view, so a kind-5 move or a resize stops forcing
    // draws.
    view_dirty_ = false;
    ease_camera(std::clamp(dt, 0.0, 0.1), now);
    return r;
}

// The stride is 1 within 1.6 s of input. Otherwise it is 2 while couplings exist or any
// disturbance energy is above 0.004, and 4 while any energy, extent or presence target still
// differs by more than 0.004. Failing those, it is 1 if something is dirty, else 0 (idle).
Cadence Engine::cadence(double now) const {
    if (now - last_input_ < 1.6) return 1;
    double change = 0, live = 0;
    for (const auto &[id, s] : runtime_.disturbances()) {
        change = std::max({change, std::abs(s.energy_target - s.energy), std::abs(s.extent_target - s.extent)});
        live = std::max(live, s.energy);
    }
    for (const auto &p : runtime_.plinths()) change = std::max(change, std::abs(p.presence_target - p.presence));
    if (packed_.coupling_count > 0 || live > 0.004) return 2;
    if (change > 0.004) return 4;
    return view_dirty_ || statics_dirty_ ? 1 : 0;
}

std::vector<uint8_t> Engine::export_image(double scale, uint32_t &width, uint32_t &height) {
    // A side is capped at 8192 pixels: a mistyped scale must not ask the device for gigabytes.
    auto side = [&](double v) {
        // Scale times the viewport side, rounded; a non-finite result becomes 1, then it is
        // clamped to 1–8192. For example, scale 2 on a width of 1200 gives 2400, and scale 10
        // gives 8192.
        double px = std::round(scale * v);
        return static_cast<uint32_t>(std::clamp(std::isfinite(px) ? px : 1.0, 1.0, 8192.0));
    };
    width = side(width_);
    height = side(height_);
    RenderResult r = prepare(0);
    std::vector<uint8_t> pixels = gpu_.render_to_bytes(width, height, frame_counts(r));
    // Swaps bytes 0 and 2 of each 4-byte pixel in place; a trailing partial pixel is left alone.
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);  // BGRA → RGBA
    return pixels;
}

// Repacks with dt 0, has the GPU project the sampled rows and read them back, then encodes them
// with the viewport size.
std::vector<uint8_t> Engine::export_residual() {
    RenderResult r = prepare(0);
    ResidualRows rows = residual_rows(packed_);
    auto points = gpu_.project_residual(frame_counts(r), rows);
    return encode_residual(packed_, points, width_, height_);
}

}  // namespace field
