/*
 * Provides a test drawable that a host would own: a device-local BGRA image the engine can render
 * into, plus the means to read its pixels back. The constructor creates the image and its memory,
 * a host-visible staging buffer of width × height × 4 bytes, and a command pool on the handle's
 * queue family. read() records one image-to-buffer copy, submits it through the engine's queue
 * with a fence, waits for it, then maps the staging memory and copies it out. The destructor waits
 * for that queue to go idle before destroying pool, buffer and image in the reverse of their
 * creation.
 */
#include "host_image.hpp"

#include <cstring>
#include <stdexcept>

namespace {
// Turns any result other than VK_SUCCESS into a runtime_error carrying the label, so non-error
// codes such as VK_TIMEOUT throw as well.
void ok(VkResult r, const char *what) {
    if (r != VK_SUCCESS) throw std::runtime_error(what);
}
// Returns the lowest memory type index whose bit is set in the requirement mask and whose flags
// include every wanted flag; extra flags are allowed. With bits 0b0110 and types 1 and 2 both
// device-local, it returns 1. It throws when no type qualifies.
uint32_t memory_type(FeHandle *h, uint32_t bits, VkMemoryPropertyFlags wanted) {
    VkPhysicalDeviceMemoryProperties props;
    // The handle hands the physical device back as an opaque pointer, so it is cast back to the
    // Vulkan type here.
    vkGetPhysicalDeviceMemoryProperties(static_cast<VkPhysicalDevice>(fe_vk_physical_device(h)), &props);
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    throw std::runtime_error("memory type");
}
}  // namespace

// Creation runs in a fixed order: image, its memory and binding, then the staging buffer, then the
// pool. Each step throws on failure.
HostImage::HostImage(FeHandle *h, uint32_t width, uint32_t height)
    : h_(h), device_(static_cast<VkDevice>(fe_vk_device(h))), width_(width), height_(height) {
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ici.imageType = VK_IMAGE_TYPE_2D;
    // The BGRA byte order fixed here is what read() returns and what callers have to reorder into
    // RGBA.
    ici.format = VK_FORMAT_B8G8R8A8_UNORM;
    ici.extent = {width, height, 1};
    ici.mipLevels = ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    // With optimal tiling the layout in memory is not linear, so the pixels reach the host only
    // through the buffer copy in read().
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    ok(vkCreateImage(device_, &ici, nullptr, &image_), "image");
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device_, image_, &req);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = memory_type(h, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    ok(vkAllocateMemory(device_, &mai, nullptr, &memory_), "image memory");
    ok(vkBindImageMemory(device_, image_, memory_, 0), "bind image");

    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Casting to VkDeviceSize before multiplying keeps large sizes from wrapping in 32 bits; 65536
    // × 65536 × 4 would overflow a uint32_t.
    bci.size = static_cast<VkDeviceSize>(width) * height * 4;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    ok(vkCreateBuffer(device_, &bci, nullptr, &buffer_), "buffer");
    // The requirements struct and the allocate info are reused from the image; only size and type
    // are replaced.
    vkGetBufferMemoryRequirements(device_, buffer_, &req);
    mai.allocationSize = req.size;
    // Host-coherent memory lets the mapped read see the finished copy without an explicit
    // invalidate.
    mai.memoryTypeIndex = memory_type(h, req.memoryTypeBits,
                                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    ok(vkAllocateMemory(device_, &mai, nullptr, &buffer_memory_), "buffer memory");
    ok(vkBindBufferMemory(device_, buffer_, buffer_memory_, 0), "bind buffer");

    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // The pool has to belong to the queue family the engine submits to, because read() submits
    // through the engine's queue.
    pci.queueFamilyIndex = fe_vk_queue_family(h);
    ok(vkCreateCommandPool(device_, &pci, nullptr, &pool_), "pool");
}

HostImage::~HostImage() {
    // Waiting first ensures no submitted copy is still using the buffer or image when they are
    // destroyed.
    fe_vk_queue_wait_idle(h_);
    vkDestroyCommandPool(device_, pool_, nullptr);
    vkDestroyBuffer(device_, buffer_, nullptr);
    vkFreeMemory(device_, buffer_memory_, nullptr);
    vkDestroyImage(device_, image_, nullptr);
    vkFreeMemory(device_, memory_, nullptr);
}

std::vector<uint8_t> HostImage::read() {
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = pool_;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cmd;
    ok(vkAllocateCommandBuffers(device_, &cai, &cmd), "commands");
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &begin);
    // Zero-initialising leaves offset, row length and image height at 0, which tells Vulkan the
    // buffer rows are tightly packed.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width_, height_, 1};
    // The engine leaves the image in TRANSFER_SRC_OPTIMAL with its writes visible to transfers.
    vkCmdCopyImageToBuffer(cmd, image_, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer_, 1, &copy);
    vkEndCommandBuffer(cmd);
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    ok(vkCreateFence(device_, &fci, nullptr, &fence), "fence");
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    // The fence is passed across the C interface as a 64-bit handle value, and the result comes
    // back as an integer that is cast back to VkResult.
    ok(static_cast<VkResult>(fe_vk_queue_submit(h_, 1, &submit, reinterpret_cast<uint64_t>(fence))), "submit");
    // Waits without a timeout, so read() blocks until the copy has finished.
    ok(vkWaitForFences(device_, 1, &fence, VK_TRUE, UINT64_MAX), "wait");
    vkDestroyFence(device_, fence, nullptr);
    vkFreeCommandBuffers(device_, pool_, 1, &cmd);
    std::vector<uint8_t> out(static_cast<size_t>(width_) * height_ * 4);
    void *mapped;
    // VK_WHOLE_SIZE maps the entire allocation, which may be larger than the pixel data; only
    // out.size() bytes are copied.
    ok(vkMapMemory(device_, buffer_memory_, 0, VK_WHOLE_SIZE, 0, &mapped), "map");
    std::memcpy(out.data(), mapped, out.size());
    vkUnmapMemory(device_, buffer_memory_);
    return out;
}
