#pragma once
// The field host's only owner of an engine handle: typed operations over the engine's
// C interface, typed results, and thrown errors with readable messages.
//
// Calls come from three threads (main: inputs, pick, select, keep, resize; the feed's
// thread: setLandscape; the render thread: render); the engine serialises them itself,
// so the wrapper holds no lock of its own.
#include <vulkan/vulkan.h>

#include "engine/FieldTypes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct FeHandle;

namespace tarsel {

enum class LandscapeUpdate { accepted, unchanged };

class FieldEngineError : public std::runtime_error {
public:
    enum class Kind { create, landscape };
    FieldEngineError(Kind kind, std::string message);
    Kind kind() const { return kind_; }
    // The engine's own message, without the description's prefix.
    const std::string &message() const { return message_; }

private:
    Kind kind_;
    std::string message_;
};

// One gesture for the engine.
struct FieldInput {
    enum class Kind : uint32_t { pan = 1, zoom = 2, zoomCentered = 3, home = 4, grab = 5 };
    Kind kind;
    double a = 0, b = 0, c = 0;

    static FieldInput pan(double dx, double dy) { return {Kind::pan, dx, dy, 0}; }
    static FieldInput zoom(double factor, double atX, double atY) { return {Kind::zoom, factor, atX, atY}; }
    static FieldInput zoomCentered(double factor) { return {Kind::zoomCentered, factor, 0, 0}; }
    static FieldInput home() { return {Kind::home}; }
    static FieldInput grab() { return {Kind::grab}; }
};

// The engine's raw frame and hit records mapped to the host's types; pure, so the
// mapping rules can be checked without a device.
RenderResult renderResultFrom(uint32_t status, uint32_t cadence, double cpuMs, double inputTimestamp,
                              uint32_t inputs, uint32_t instances, FrameCamera camera, uint32_t band);
std::optional<Hit> hitFrom(int64_t kind, double x, double y, const char *id, size_t idCapacity);
// Bytes before the first NUL, as UTF-8 with invalid sequences replaced.
std::string messageFrom(const char *buffer, size_t capacity);

class FieldEngine {
public:
    using Input = FieldInput;
    static constexpr size_t messageCapacity = 512;

    // Throws FieldEngineError::create; a failed creation leaves nothing behind.
    FieldEngine(double width, double height);
    ~FieldEngine();
    FieldEngine(const FieldEngine &) = delete;
    FieldEngine &operator=(const FieldEngine &) = delete;

    void resize(double width, double height);
    // Throws FieldEngineError::landscape when the engine refuses the document.
    LandscapeUpdate setLandscape(std::span<const uint8_t> document);
    LandscapeUpdate setLandscape(const std::string &document);
    void input(const Input &input, double now);
    void keep(double wx, double wy, double vx, double vy);
    std::optional<Hit> pick(double vx, double vy);
    std::optional<Hit> select(double vx, double vy, double now);
    Cadence cadence(double now);
    // target: a VkImage (B8G8R8A8 UNORM) on the engine's device; sizes in pixels.
    RenderResult render(VkImage target, uint32_t width, uint32_t height, double dt, double now);

    struct Image {
        uint32_t width = 0, height = 0;
        std::vector<uint8_t> rgba;
    };
    Image exportImage(double scale);
    // The residual projection; empty only when its length kept changing between calls.
    std::vector<uint8_t> exportResidual();
    // The longest residual projection: the header, three layers of 255 rows of at most
    // 171 bytes after their 13-byte headers, and 255 cores of 9 bytes.
    static constexpr size_t residualCapacity = 14 + 3 * (13 + 255 * 171) + 255 * 9;

    // The engine's Vulkan objects, fixed for the engine's life and readable from any thread.
    VkInstance instance() const { return instance_; }
    VkPhysicalDevice physicalDevice() const { return physicalDevice_; }
    VkDevice device() const { return device_; }
    uint32_t queueFamily() const { return queueFamily_; }
    // Submits after the engine's own work, under the engine's queue lock.
    VkResult submit(const VkSubmitInfo &info, VkFence fence);
    VkResult waitIdle();

    FeHandle *raw() const { return raw_; }

private:
    FeHandle *raw_ = nullptr;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    uint32_t queueFamily_ = 0;
};

}  // namespace tarsel
