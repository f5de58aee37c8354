#pragma once
// A host-side drawable for tests: a VkImage on the engine's device, made and read
// back only through the C interface's Vulkan accessors, as a host would.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

#include "field_engine.h"

class HostImage {
public:
    HostImage(FeHandle *h, uint32_t width, uint32_t height);
    ~HostImage();
    HostImage(const HostImage &) = delete;
    HostImage &operator=(const HostImage &) = delete;

    void *target() const { return image_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // BGRA bytes, tightly packed, copied after the engine's last submission.
    std::vector<uint8_t> read();

private:
    FeHandle *h_;
    VkDevice device_;
    uint32_t width_, height_;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory buffer_memory_ = VK_NULL_HANDLE;
    VkCommandPool pool_ = VK_NULL_HANDLE;
};
