#include "gpu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace field {

BakeSize bake_size(double w, double h) {
    return {static_cast<uint32_t>(std::lround(std::clamp(w, 160.0, 768.0))),
            static_cast<uint32_t>(std::lround(std::clamp(h, 120.0, 576.0)))};
}

namespace {
constexpr VkBufferUsageFlags storage_usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
constexpr VkMemoryPropertyFlags host_memory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

template <class Array>
void write(Buffer &b, const Array &data) {
    std::memcpy(b.mapped, data.data(), sizeof(data[0]) * data.size());
}
}  // namespace

FieldGpu::FieldGpu(VulkanContext &ctx, BakeSize bake) : ctx_(ctx), device_(ctx.device()), bake_(bake) {
    Packed empty;
    params_ = create_buffer(sizeof(empty.params), storage_usage, host_memory);
    masses_ = create_buffer(sizeof(empty.masses), storage_usage, host_memory);
    disturbances_ = create_buffer(sizeof(empty.disturbances), storage_usage, host_memory);
    couplings_ = create_buffer(sizeof(empty.couplings), storage_usage, host_memory);
    strata_ = create_buffer(sizeof(empty.strata), storage_usage, host_memory);
    plinths_ = create_buffer(sizeof(empty.plinths), storage_usage, host_memory);
    upload(empty, true);

    VkAttachmentDescription target{};
    target.format = target_format;
    target.samples = VK_SAMPLE_COUNT_1_BIT;
    target.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;  // the host's image may arrive in any layout
    target.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    target.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    target.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    target.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    target.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &ref;
    VkSubpassDependency deps[2]{};
    // Earlier transfer reads of the image (the host's copy of the last frame) finish before we write.
    deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    deps[0].dstSubpass = 0;
    deps[0].srcStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[0].srcAccessMask = 0;
    deps[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    // Colour writes are visible to the transfer reads that follow on the queue.
    deps[1].srcSubpass = 0;
    deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1].dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    deps[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    VkRenderPassCreateInfo rpci{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    rpci.attachmentCount = 1;
    rpci.pAttachments = &target;
    rpci.subpassCount = 1;
    rpci.pSubpasses = &subpass;
    rpci.dependencyCount = 2;
    rpci.pDependencies = deps;
    check(vkCreateRenderPass(device_, &rpci, nullptr, &sheet_pass_), "sheet render pass");

    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = ctx.queue_family();
    check(vkCreateCommandPool(device_, &pci, nullptr, &pool_), "command pool");
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = pool_;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    check(vkAllocateCommandBuffers(device_, &cai, &commands_), "command buffer");
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    check(vkCreateFence(device_, &fci, nullptr, &fence_), "frame fence");
}

FieldGpu::~FieldGpu() {
    wait_for_frame();
    vkDestroyFence(device_, fence_, nullptr);
    vkDestroyCommandPool(device_, pool_, nullptr);
    vkDestroyRenderPass(device_, sheet_pass_, nullptr);
    for (Buffer *b : {&params_, &masses_, &disturbances_, &couplings_, &strata_, &plinths_}) destroy(*b);
}

Buffer FieldGpu::create_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags memory) {
    Buffer b;
    b.size = size;
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = usage;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    check(vkCreateBuffer(device_, &bci, nullptr, &b.buffer), "buffer");
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device_, b.buffer, &req);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = ctx_.memory_type(req.memoryTypeBits, memory);
    check(vkAllocateMemory(device_, &mai, nullptr, &b.memory), "buffer memory");
    check(vkBindBufferMemory(device_, b.buffer, b.memory, 0), "bind buffer memory");
    if (memory & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)
        check(vkMapMemory(device_, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped), "map buffer");
    return b;
}

void FieldGpu::destroy(Buffer &b) {
    if (b.buffer) vkDestroyBuffer(device_, b.buffer, nullptr);
    if (b.memory) vkFreeMemory(device_, b.memory, nullptr);
    b = {};
}

Image FieldGpu::create_image(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage) {
    Image img;
    img.width = width;
    img.height = height;
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = format;
    ici.extent = {width, height, 1};
    ici.mipLevels = 1;
    ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = usage;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    check(vkCreateImage(device_, &ici, nullptr, &img.image), "image");
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device_, img.image, &req);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = ctx_.memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    check(vkAllocateMemory(device_, &mai, nullptr, &img.memory), "image memory");
    check(vkBindImageMemory(device_, img.image, img.memory, 0), "bind image memory");
    return img;
}

void FieldGpu::destroy(Image &img) {
    if (img.image) vkDestroyImage(device_, img.image, nullptr);
    if (img.memory) vkFreeMemory(device_, img.memory, nullptr);
    img = {};
}

void FieldGpu::resize_field(BakeSize bake) { bake_ = bake; }

void FieldGpu::wait_for_frame() {
    if (!in_flight_) return;
    check(vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX), "frame fence wait");
    check(vkResetFences(device_, 1, &fence_), "frame fence reset");
    in_flight_ = false;
    release_frame_objects();
}

void FieldGpu::wait_idle() { wait_for_frame(); }

void FieldGpu::release_frame_objects() {
    if (frame_buffer_) vkDestroyFramebuffer(device_, frame_buffer_, nullptr);
    if (frame_view_) vkDestroyImageView(device_, frame_view_, nullptr);
    frame_buffer_ = VK_NULL_HANDLE;
    frame_view_ = VK_NULL_HANDLE;
}

void FieldGpu::upload(const Packed &packed, bool statics_changed) {
    wait_for_frame();
    write(params_, packed.params);
    write(disturbances_, packed.disturbances);
    write(plinths_, packed.plinths);
    if (statics_changed) {
        write(masses_, packed.masses);
        write(couplings_, packed.couplings);
        write(strata_, packed.strata);
    }
}

void FieldGpu::encode(VkImage target, uint32_t width, uint32_t height, const FrameCounts &,
                      const Buffer *readback) {
    wait_for_frame();

    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = target;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = target_format;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    check(vkCreateImageView(device_, &vci, nullptr, &frame_view_), "drawable view");
    VkFramebufferCreateInfo fbi{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fbi.renderPass = sheet_pass_;
    fbi.attachmentCount = 1;
    fbi.pAttachments = &frame_view_;
    fbi.width = width;
    fbi.height = height;
    fbi.layers = 1;
    check(vkCreateFramebuffer(device_, &fbi, nullptr, &frame_buffer_), "drawable framebuffer");

    check(vkResetCommandBuffer(commands_, 0), "reset commands");
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(commands_, &begin), "begin commands");

    VkClearValue clear{};
    clear.color = {{0.024f, 0.027f, 0.035f, 1.0f}};
    VkRenderPassBeginInfo rbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    rbi.renderPass = sheet_pass_;
    rbi.framebuffer = frame_buffer_;
    rbi.renderArea = {{0, 0}, {width, height}};
    rbi.clearValueCount = 1;
    rbi.pClearValues = &clear;
    vkCmdBeginRenderPass(commands_, &rbi, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdEndRenderPass(commands_);

    if (readback) {
        VkBufferImageCopy copy{};
        copy.bufferRowLength = static_cast<uint32_t>(readback->size / height / 4);
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {width, height, 1};
        vkCmdCopyImageToBuffer(commands_, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->buffer, 1, &copy);
        VkBufferMemoryBarrier to_host{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
        to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        to_host.srcQueueFamilyIndex = to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        to_host.buffer = readback->buffer;
        to_host.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                             &to_host, 0, nullptr);
    }
    check(vkEndCommandBuffer(commands_), "end commands");

    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands_;
    check(ctx_.submit(1, &submit, fence_), "Vulkan queue");
    in_flight_ = true;
    ping_pong_ = 1 - ping_pong_;
    if (readback) wait_for_frame();
}

std::vector<uint8_t> FieldGpu::render_to_bytes(uint32_t width, uint32_t height, const FrameCounts &counts) {
    Image img = create_image(width, height, target_format,
                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    // Rows padded to 256 bytes, as copies to buffers want them on most devices.
    VkDeviceSize row = (static_cast<VkDeviceSize>(width) * 4 + 255) / 256 * 256;
    Buffer readback = create_buffer(row * height, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                    host_memory);
    encode(img.image, width, height, counts, &readback);
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    if (!readback.mapped) fatal("mapped readback");
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(&out[static_cast<size_t>(y) * width * 4], static_cast<uint8_t *>(readback.mapped) + y * row,
                    static_cast<size_t>(width) * 4);
    destroy(readback);
    destroy(img);
    return out;
}

}  // namespace field
