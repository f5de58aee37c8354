#pragma once
// The object behind an FeHandle: a mailbox under the pending lock, the engine under
// the engine lock. Lock order is always engine, then pending; the pending lock is
// held only for short copies so input calls never wait for a frame.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine.hpp"
#include "field_engine.h"
#include "vulkan_context.hpp"

struct FeCameraSnapshot {
    double zoom, cx, cy, width, height;
};

struct FePending {
    std::vector<field::InputEvent> inputs;
    field::LandscapeRef landscape;  // newest accepted; fe_pick tests against it
    FeCameraSnapshot camera;
    double requested_width, requested_height;
    field::LandscapeRef pending_landscape;
    uint64_t changes = 0;
    bool has_landscape = false;
};

struct FeHandle {
    std::unique_ptr<field::VulkanContext> context;
    std::mutex pending_lock;
    FePending pending;
    std::mutex engine_lock;
    std::unique_ptr<field::Engine> engine;
};
