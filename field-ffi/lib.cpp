// The engine's C interface: nothing thrown ever crosses it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "field_engine.h"
#include "handle.hpp"

namespace {

using field::InputEvent;

// Copies at most cap − 1 bytes and always ends with a terminator, so a message that is too long is
// cut rather than overrunning the buffer. For example, cap 4 and "no device" leave "no " plus the
// terminator. A null buffer or a cap of zero writes nothing.
void copy_error(char *err, size_t cap, const std::string &message) {
    if (!err || cap == 0) return;
    size_t n = std::min(message.size(), cap - 1);
    std::memcpy(err, message.data(), n);
    err[n] = '\0';
}

// An internal fault stops the process; it is never returned to the caller.
template <class F>
auto guarded(const char *where, F &&body) noexcept -> decltype(body()) {
    // On success the body's result is returned unchanged. Any exception is logged with the entry
    // point's name and reaches the abort, so nothing ever unwinds through this noexcept wrapper
    // into C.
    try {
        return body();
    } catch (const std::exception &ex) {
        std::fprintf(stderr, "field engine: fatal in %s: %s\n", where, ex.what());
    } catch (...) {
        std::fprintf(stderr, "field engine: fatal in %s\n", where);
    }
    std::abort();
}

// Sizes from the host: at least 1, and a non-number counts as 1.
double view_size(double v) { return std::isfinite(v) ? std::max(v, 1.0) : 1.0; }

// Zeroing first means a miss reports kind 0 with an empty id. Because at most 127 bytes are copied
// into zeroed storage, the id is always terminated; longer ids are cut.
void fill_hit(FeHit *out, const std::optional<field::Hit> &hit) {
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    if (!hit) return;
    out->kind = static_cast<uint32_t>(hit->kind);
    out->x = hit->x;
    out->y = hit->y;
    size_t n = std::min(hit->id.size(), sizeof out->id - 1);
    std::memcpy(out->id, hit->id.data(), n);
}

// Converts view coordinates to world coordinates using the camera of the last rendered frame. The
// caller must hold pending_lock. At width 1160, zoom 1 and centre (580, 406) with height 812, s is
// 1 and the result is wx = vx, wy = vy.
std::optional<field::Hit> pick_locked(const FePending &p, double vx, double vy) {
    const auto &c = p.camera;
    double s = c.width / 1160 * c.zoom;
    double wx = vx / s + (c.cx - c.width / s / 2);
    double wy = vy / s + (c.cy - c.height / s / 2);
    return field::hit_test(*p.landscape, wx, wy);
}

// Bumping changes lets fe_render notice input that arrived while it was drawing.
void enqueue(FeHandle *h, const InputEvent &e) {
    std::lock_guard lock(h->pending_lock);
    h->pending.inputs.push_back(e);
    h->pending.changes += 1;
}

}  // namespace

extern "C" {

// If context creation fails, the caller gets its message and a null result. Moving the unique_ptr
// afterwards keeps the context at the same address, so the engine built from *context still refers
// to it.
FeHandle *fe_create(char *err, size_t err_cap, double width, double height) {
    return guarded("fe_create", [&]() -> FeHandle * {
        std::string error;
        auto context = field::VulkanContext::create(error);
        if (!context) {
            copy_error(err, err_cap, error);
            return nullptr;
        }
        width = view_size(width);
        height = view_size(height);
        auto h = std::make_unique<FeHandle>();
        h->engine = std::make_unique<field::Engine>(*context, width, height);
        h->context = std::move(context);
        h->pending.landscape = std::make_shared<field::Landscape>();
        // Zoom 1, centred on half of 1160 by 812, matching the camera that pick_locked assumes
        // before any frame.
        h->pending.camera = {1, 580, 406, width, height};
        h->pending.requested_width = width;
        h->pending.requested_height = height;
        return h.release();
    });
}

void fe_destroy(FeHandle *h) {
    if (!h) return;
    // A null handle is ignored.
    guarded("fe_destroy", [&] {
        h->engine.reset();  // GPU objects go before the device
        delete h;
    });
}

// Results are 0 when the document is accepted, 1 when parsing fails (with the message in err) and
// 2 when it is the same field as the newest one. Parsing runs before the lock is taken, so input
// calls are not held up. Null bytes count as empty text.
uint32_t fe_set_landscape(FeHandle *h, const uint8_t *bytes, size_t len, char *err, size_t err_cap) {
    return guarded("fe_set_landscape", [&]() -> uint32_t {
        field::LandscapeRef doc;
        try {
            std::string_view text(reinterpret_cast<const char *>(bytes), bytes ? len : 0);
            doc = std::make_shared<const field::Landscape>(field::Landscape::from_json(text));
        } catch (const field::LandscapeError &ex) {
            copy_error(err, err_cap, ex.what());
            return 1;
        }
        std::lock_guard lock(h->pending_lock);
        auto &p = h->pending;
        // The landscape a frame has not yet taken wins; otherwise the comparison is with the one
        // already accepted.
        const auto &current = p.pending_landscape ? p.pending_landscape : p.landscape;
        if (p.has_landscape && field::Landscape::same_field(*doc, *current)) return 2;
        p.has_landscape = true;
        p.landscape = doc;
        p.pending_landscape = doc;
        p.changes += 1;
        return 0;
    });
}

// Only records the request; the engine resizes at the next fe_render.
void fe_resize(FeHandle *h, double width, double height) {
    guarded("fe_resize", [&] {
        std::lock_guard lock(h->pending_lock);
        h->pending.requested_width = view_size(width);
        h->pending.requested_height = view_size(height);
        h->pending.changes += 1;
    });
}

void fe_input(FeHandle *h, uint32_t kind, double a, double b, double c, double timestamp) {
    guarded("fe_input", [&] {
        // Host kinds are one more than the stored ones; only 1…5 exist.
        if (kind < 1 || kind > 5) return;
        bool finite = std::isfinite(timestamp);
        // Host kind 1 needs a and b, kind 2 needs a, b and c, kind 3 needs a, and kinds 4 and 5
        // need only the timestamp.
        if (kind == 1) finite = finite && std::isfinite(a) && std::isfinite(b);
        if (kind == 2) finite = finite && std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
        if (kind == 3) finite = finite && std::isfinite(a);
        if (!finite) return;  // a non-number would poison the camera for good
        enqueue(h, InputEvent{kind - 1, a, b, c, 0, timestamp});
    });
}

void fe_keep(FeHandle *h, double wx, double wy, double vx, double vy) {
    guarded("fe_keep", [&] {
        if (!std::isfinite(wx) || !std::isfinite(wy) || !std::isfinite(vx) || !std::isfinite(vy)) return;
        // Stored kind 5 carries the world point in a, b and the view point in c, d, with timestamp
        // 0.
        enqueue(h, InputEvent{5, wx, wy, vx, vy, 0});
    });
}

// Tests against the newest accepted landscape, but with the camera from the last frame, so queued
// zooms are not yet reflected. Returns the hit's kind, or 0 when nothing is hit.
uint32_t fe_pick(FeHandle *h, FeHit *out, double vx, double vy) {
    return guarded("fe_pick", [&]() -> uint32_t {
        std::optional<field::Hit> hit;
        {
            std::lock_guard lock(h->pending_lock);
            hit = pick_locked(h->pending, vx, vy);
        }
        fill_hit(out, hit);
        return hit ? static_cast<uint32_t>(hit->kind) : 0;
    });
}

uint32_t fe_select(FeHandle *h, FeHit *out, double vx, double vy, double timestamp) {
    return guarded("fe_select", [&]() -> uint32_t {
        uint32_t kind = fe_pick(h, out, vx, vy);
        // The pick result is returned even when nothing is queued. The queued event is stored kind
        // 6, which fe_render routes to select_at with the timestamp in c.
        if (std::isfinite(vx) && std::isfinite(vy) && std::isfinite(timestamp))
            enqueue(h, InputEvent{6, vx, vy, timestamp, 0, timestamp});
        return kind;
    });
}

uint32_t fe_cadence(FeHandle *h, double now) {
    return guarded("fe_cadence", [&]() -> uint32_t {
        {
            std::lock_guard lock(h->pending_lock);
            // Waiting input or a waiting landscape always asks for a frame. This lock is released
            // before engine_lock is taken, so the engine-then-pending order is kept.
            if (!h->pending.inputs.empty() || h->pending.pending_landscape) return 1;
        }
        std::lock_guard lock(h->engine_lock);
        return h->engine->cadence(now);
    });
}

FeFrame fe_render(FeHandle *h, void *target, uint32_t width, uint32_t height, double dt, double now) {
    return guarded("fe_render", [&]() -> FeFrame {
        auto started = std::chrono::steady_clock::now();
        FeFrame frame{};
        // Defaults for the early return without a target.
        frame.cadence = 1;
        frame.band = 1;

        std::lock_guard engine_lock(h->engine_lock);
        std::vector<InputEvent> inputs;
        field::LandscapeRef landscape;
        double req_w, req_h;
        uint64_t changes_seen;
        {
            std::lock_guard lock(h->pending_lock);
            inputs = std::move(h->pending.inputs);
            // The vector is cleared explicitly because a moved-from vector's contents are
            // unspecified.
            h->pending.inputs.clear();
            landscape = std::move(h->pending.pending_landscape);
            h->pending.pending_landscape.reset();
            req_w = h->pending.requested_width;
            req_h = h->pending.requested_height;
            changes_seen = h->pending.changes;
        }
        field::Engine &engine = *h->engine;
        // Resize, landscape and input are applied even without a target, so a render with a null
        // target just flushes queued state.
        engine.resize(req_w, req_h);
        if (landscape) engine.set_landscape(std::move(landscape));
        for (const auto &e : inputs) {
            if (e.kind == 6) engine.select_at(e.a, e.b, e.c);
            else engine.input(e);
            // Ends as the newest queued timestamp, or 0 when nothing was queued.
            frame.input_timestamp = std::max(frame.input_timestamp, e.timestamp);
        }
        frame.inputs = static_cast<uint32_t>(inputs.size());
        if (!target || width == 0 || height == 0) {
            frame.status = 1;
            return frame;
        }
        // A non-finite dt is treated as 0 so that nothing advances.
        if (!std::isfinite(dt)) dt = 0;

        field::RenderResult r = engine.render(static_cast<VkImage>(target), width, height, dt, now);
        frame.disturbances = r.disturbances;
        frame.instances = r.instances;
        frame.zoom = r.camera.zoom;
        frame.cx = r.camera.cx;
        frame.cy = r.camera.cy;
        frame.width = r.width;
        frame.height = r.height;
        frame.band = static_cast<uint32_t>(r.band);
        uint32_t cadence = engine.cadence(now);

        std::lock_guard lock(h->pending_lock);
        h->pending.camera = {r.camera.zoom, r.camera.cx, r.camera.cy, r.width, r.height};
        // If the engine reports idle but changes moved since the snapshot, input arrived
        // mid-frame, so another frame is requested.
        frame.cadence = cadence != 0 ? cadence : (h->pending.changes != changes_seen ? 1 : 0);
        frame.cpu_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        return frame;
    });
}

size_t fe_export(FeHandle *h, uint8_t *dst, size_t cap, uint32_t *out_w, uint32_t *out_h, double scale) {
    return guarded("fe_export", [&]() -> size_t {
        std::lock_guard lock(h->engine_lock);
        uint32_t w = 1, hgt = 1;
        // A non-finite scale is passed as 0; the test sees this give a 1×1 image of 4 bytes. A
        // null dst or a short cap only reports the size, letting the caller query first and then
        // copy.
        auto pixels = h->engine->export_image(std::isfinite(scale) ? scale : 0, w, hgt);
        if (out_w) *out_w = w;
        if (out_h) *out_h = hgt;
        if (dst && cap >= pixels.size()) std::memcpy(dst, pixels.data(), pixels.size());
        return pixels.size();
    });
}

size_t fe_export_residual(FeHandle *h, uint8_t *dst, size_t cap) {
    return guarded("fe_export_residual", [&]() -> size_t {
        std::lock_guard lock(h->engine_lock);
        // Same query-then-copy contract as fe_export; queued input is left untouched until the
        // next fe_render.
        auto bytes = h->engine->export_residual();
        if (dst && cap >= bytes.size()) std::memcpy(dst, bytes.data(), bytes.size());
        return bytes.size();
    });
}

// These accessors take no lock because the handles do not change for the life of the handle.
// Dispatchable handles are pointers, so they convert directly to void *.
void *fe_vk_instance(FeHandle *h) { return h->context->instance(); }
void *fe_vk_physical_device(FeHandle *h) { return h->context->physical_device(); }
void *fe_vk_device(FeHandle *h) { return h->context->device(); }
void *fe_vk_queue(FeHandle *h) { return h->context->queue(); }
uint32_t fe_vk_queue_family(FeHandle *h) { return h->context->queue_family(); }

int32_t fe_vk_queue_submit(FeHandle *h, uint32_t count, const void *submits, uint64_t fence) {
    // A fence of 0 becomes VK_NULL_HANDLE, and the VkResult comes back unchanged as an int32_t.
    return h->context->submit(count, static_cast<const VkSubmitInfo *>(submits), reinterpret_cast<VkFence>(fence));
}
int32_t fe_vk_queue_present(FeHandle *h, const void *info) {
    return h->context->present(static_cast<const VkPresentInfoKHR *>(info));
}
int32_t fe_vk_queue_wait_idle(FeHandle *h) { return h->context->wait_idle(); }

}  // extern "C"
