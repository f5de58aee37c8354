#pragma once
// Every GPU object of the engine, and the recording of one frame.
//
// One frame is in flight at a time: `upload` waits for the previous submission's
// fence before writing buffers a submitted frame may still read, and the view and
// framebuffer made for a host image live exactly until that fence signals.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

#include "pack.hpp"
#include "vulkan_context.hpp"

namespace field {

// The target format of every drawable the engine renders into.
inline constexpr VkFormat target_format = VK_FORMAT_B8G8R8A8_UNORM;

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void *mapped = nullptr;
    VkDeviceSize size = 0;
};

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0;
};

// Instance counts of one frame's draws.
struct FrameCounts {
    uint32_t far = 0, middle = 0, near = 0, strata = 0, disturbances = 0;
};

// The field bake texture's size for a viewport: clamped to 160…768 × 120…576.
struct BakeSize {
    uint32_t width, height;
};
BakeSize bake_size(double viewport_width, double viewport_height);

class FieldGpu {
public:
    FieldGpu(VulkanContext &ctx, BakeSize bake);
    ~FieldGpu();
    FieldGpu(const FieldGpu &) = delete;
    FieldGpu &operator=(const FieldGpu &) = delete;

    void resize_field(BakeSize bake);
    BakeSize field_size() const { return bake_; }

    // Writes the parameter blocks, disturbances and plinths; the statics too when they changed.
    void upload(const Packed &packed, bool statics_changed);

    // Records the frame's passes into `target` (any layout on entry, TRANSFER_SRC_OPTIMAL
    // after, colour writes visible to transfer reads) and submits. With `readback`, the
    // image is also copied into it (rows padded to 256 bytes) and the call waits.
    void encode(VkImage target, uint32_t width, uint32_t height, const FrameCounts &counts,
                const Buffer *readback = nullptr);

    // Renders into a new image of its own and returns tightly packed BGRA rows, top first.
    std::vector<uint8_t> render_to_bytes(uint32_t width, uint32_t height, const FrameCounts &counts);

    // Waits for the frame in flight, if any.
    void wait_idle();

    uint32_t ping_pong() const { return ping_pong_; }
    VulkanContext &context() { return ctx_; }

    Buffer create_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags memory);
    void destroy(Buffer &b);
    Image create_image(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage);
    void destroy(Image &img);

private:
    void wait_for_frame();
    void release_frame_objects();

    VulkanContext &ctx_;
    VkDevice device_;
    BakeSize bake_;
    uint32_t ping_pong_ = 0;

    // Storage buffers, in binding order.
    Buffer params_, masses_, disturbances_, couplings_, strata_, plinths_;

    VkRenderPass sheet_pass_ = VK_NULL_HANDLE;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer commands_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    bool in_flight_ = false;
    // Made for the host image of the frame in flight; destroyed once its fence signals.
    VkImageView frame_view_ = VK_NULL_HANDLE;
    VkFramebuffer frame_buffer_ = VK_NULL_HANDLE;
};

}  // namespace field
