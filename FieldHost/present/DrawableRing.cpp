/*
 * Drawables are render targets the engine draws into, each paired with a host-visible buffer and a
 * copy recorded once, so the pixels can be read on the CPU through a QImage. The constructor makes
 * the image, the buffer and its mapping, a command pool with one command buffer, and a fence; any
 * failure releases what was made and rethrows. readBack() resets the fence, submits the recorded
 * copy through the engine, and blocks until it finishes. DrawableRing hands out drawables of the
 * current size, reusing one that only the ring still references and creating more up to capacity;
 * a size change drops the ring's references.
 */
#include "present/DrawableRing.hpp"

#include <stdexcept>

#include "engine/FieldEngine.hpp"

namespace tarsel {

namespace {

void check(VkResult r, const char *what) {
    // Every failure becomes an exception, which the constructor turns into release() and a
    // rethrow.
    if (r != VK_SUCCESS) throw std::runtime_error(std::string("drawable: ") + what);
}

uint32_t memoryType(const FieldEngine &engine, uint32_t bits, VkMemoryPropertyFlags wanted) {
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(engine.physicalDevice(), &props);
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    throw std::runtime_error("drawable: no memory type");
}

}  // namespace

Drawable::Drawable(FieldEngine &engine, uint32_t width, uint32_t height)
    : engine_(engine), device_(engine.device()), width_(width), height_(height) {
    try {
        VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ici.imageType = VK_IMAGE_TYPE_2D;
        ici.format = VK_FORMAT_B8G8R8A8_UNORM;
        ici.extent = {width, height, 1};
        ici.mipLevels = ici.arrayLayers = 1;
        ici.samples = VK_SAMPLE_COUNT_1_BIT;
        ici.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Colour attachment for the engine's drawing, transfer source for the copy into the
        // buffer.
        ici.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        check(vkCreateImage(device_, &ici, nullptr, &image_), "image");
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device_, image_, &req);
        VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        mai.allocationSize = req.size;
        mai.memoryTypeIndex = memoryType(engine, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        check(vkAllocateMemory(device_, &mai, nullptr, &imageMemory_), "image memory");
        check(vkBindImageMemory(device_, image_, imageMemory_, 0), "bind image");

        VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        // Four bytes a pixel, tightly packed; widening before multiplying keeps large sizes from
        // overflowing 32 bits, e.g. 1920 × 1080 gives 8,294,400 bytes.
        bci.size = VkDeviceSize(width) * height * 4;
        bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        check(vkCreateBuffer(device_, &bci, nullptr, &buffer_), "buffer");
        vkGetBufferMemoryRequirements(device_, buffer_, &req);
        mai.allocationSize = req.size;
        mai.memoryTypeIndex = memoryType(engine, req.memoryTypeBits,
                                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        check(vkAllocateMemory(device_, &mai, nullptr, &bufferMemory_), "buffer memory");
        check(vkBindBufferMemory(device_, buffer_, bufferMemory_, 0), "bind buffer");
        void *mapped = nullptr;
        check(vkMapMemory(device_, bufferMemory_, 0, VK_WHOLE_SIZE, 0, &mapped), "map");
        // The QImage wraps the mapping without copying, with a row stride of width × 4 matching
        // the copy's tight packing.
        pixels_ = QImage(static_cast<uchar *>(mapped), int(width), int(height), int(width) * 4,
                         QImage::Format_ARGB32_Premultiplied);

        // One pool a drawable: a drawable let go on the main thread never frees from a
        // pool the render thread is recording in.
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pci.queueFamilyIndex = engine.queueFamily();
        // No reset flag: the single command buffer is recorded once below and submitted again on
        // every readBack().
        check(vkCreateCommandPool(device_, &pci, nullptr, &pool_), "command pool");
        VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        cai.commandPool = pool_;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        check(vkAllocateCommandBuffers(device_, &cai, &copy_), "command buffer");
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        check(vkBeginCommandBuffer(copy_, &begin), "begin");
        // Zero buffer row length and image height mean the rows land tightly packed, as the QImage
        // expects.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        // The engine leaves the image in TRANSFER_SRC_OPTIMAL, its writes visible to transfers.
        vkCmdCopyImageToBuffer(copy_, image_, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer_, 1, &region);
        // Makes the copy's writes available to host reads; together with the fence wait the CPU
        // then sees the new pixels.
        VkBufferMemoryBarrier toHost{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
        toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        toHost.srcQueueFamilyIndex = toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        toHost.buffer = buffer_;
        toHost.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(copy_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                             &toHost, 0, nullptr);
        check(vkEndCommandBuffer(copy_), "end");
        VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        check(vkCreateFence(device_, &fci, nullptr, &fence_), "fence");
    } catch (...) {
        // Handles start null, so release() frees just what was made before the failure; the
        // command buffer goes with its pool.
        release();
        throw;
    }
}

Drawable::~Drawable() { release(); }

void Drawable::release() {
    // The QImage is dropped first, because it points into the mapping that is freed below.
    pixels_ = QImage();
    if (fence_) vkDestroyFence(device_, fence_, nullptr);
    if (pool_) vkDestroyCommandPool(device_, pool_, nullptr);
    if (bufferMemory_) vkFreeMemory(device_, bufferMemory_, nullptr);
    if (buffer_) vkDestroyBuffer(device_, buffer_, nullptr);
    if (image_) vkDestroyImage(device_, image_, nullptr);
    if (imageMemory_) vkFreeMemory(device_, imageMemory_, nullptr);
    // The handles are nulled so a later release() finds nothing left to destroy.
    fence_ = VK_NULL_HANDLE;
    pool_ = VK_NULL_HANDLE;
    bufferMemory_ = imageMemory_ = VK_NULL_HANDLE;
    buffer_ = VK_NULL_HANDLE;
    image_ = VK_NULL_HANDLE;
}

bool Drawable::readBack() {
    // The fence must be unsignalled before it is submitted; if resetting fails nothing is
    // submitted.
    if (vkResetFences(device_, 1, &fence_) != VK_SUCCESS) return false;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &copy_;
    if (engine_.submit(submit, fence_) != VK_SUCCESS) return false;
    // No timeout: the calling thread blocks until the copy has finished.
    return vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
}

void DrawableRing::setSize(uint32_t width, uint32_t height) {
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    // Drawables of the old size stay alive while the view still shows them.
    drawables_.clear();
}

std::shared_ptr<Drawable> DrawableRing::next() {
    if (width_ == 0 || height_ == 0) return nullptr;
    // A use count of 1 means only the ring holds it; the first free one in creation order is
    // reused.
    for (auto &d : drawables_)
        if (d.use_count() == 1) return d;
    // With three made and every one held elsewhere, no drawable is handed out.
    if (drawables_.size() >= capacity) return nullptr;
    try {
        drawables_.push_back(std::make_shared<Drawable>(engine_, width_, height_));
    } catch (const std::exception &) {
        // The constructor threw before push_back, so the ring is left as it was.
        return nullptr;
    }
    return drawables_.back();
}

}  // namespace tarsel
