/*
 * Owns the Vulkan objects that draw the field. These are host-mapped record buffers, two ping-pong
 * residue textures, a field bake, three static bakes, per-layer sheet-point buffers, the
 * pipelines, one command buffer and one fence. upload copies the packed records into the mapped
 * buffers and flags which static bakes need redrawing. encode records the residue bake, any dirty
 * ground, statics and artic bakes, the field bake, the sheet-point compute and the sheet pass into
 * the host's image, then submits. At most one submission is in flight: every path that rewrites
 * mapped memory or the command buffer first calls wait_for_frame, and readback paths wait again
 * before reading.
 */
#include "gpu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace field {

using shaders::Program;

// Rounds the viewport into 160–768 × 120–576: 1200×750 bakes at 768×576 and 100×50 at 160×120.
BakeSize bake_size(double w, double h) {
    return {static_cast<uint32_t>(std::lround(std::clamp(w, 160.0, 768.0))),
            static_cast<uint32_t>(std::lround(std::clamp(h, 120.0, 576.0)))};
}

namespace {
// Storage buffers the host fills through mapped pointers, and that transfers may also write.
constexpr VkBufferUsageFlags storage_usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
// The records the bake reads as uniform blocks.
constexpr VkBufferUsageFlags record_usage = storage_usage | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
// Coherent host memory needs no flush after a memcpy; the fence wait in wait_for_frame orders host
// writes against the GPU.
constexpr VkMemoryPropertyFlags host_memory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
// One packed parameter block of param_vec4s vec4s at 16 bytes each; the stride between blocks in
// the buffer is aligned separately.
constexpr VkDeviceSize param_block_bytes = param_vec4s * 16;
// 48 points × 256 rows × 16 bytes per point: room for residual_rows' largest count.
constexpr VkDeviceSize residual_bytes = 48 * 256 * 16;
// Two vec4 per sheet segment; buffers start at this many segments and grow on demand.
constexpr VkDeviceSize sheet_point_bytes = 32;
// The starting size for every layer's sheet-point buffer, and half the starting quad capacity of
// the index buffer.
constexpr VkDeviceSize sheet_points_initial = 16384;
constexpr VkImageUsageFlags bake_usage =
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
// The single mip level and array layer that every image here has.
constexpr VkImageSubresourceRange colour_range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
// Timestamps: start, after residue, after field, after sheet.
constexpr uint32_t timestamp_count = 4;

// Copies a whole std::array into mapped memory; each buffer is created from sizeof the same Packed
// member, so the sizes agree.
template <class Array>
void write(Buffer &b, const Array &data) {
    std::memcpy(b.mapped, data.data(), sizeof(data[0]) * data.size());
}

// Decodes an IEEE half. Exponent 0 is subnormal, m·2^−24; exponent 31 is infinity or NaN;
// otherwise (1024 + m)·2^(e−25). Example: 0x3c00 has e = 15 and m = 0, giving 1024·2^−10 = 1.0.
float half_to_float(uint16_t h) {
    uint32_t sign = (h >> 15) & 1, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
    float v;
    if (exponent == 0) v = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31) v = mantissa ? std::nanf("") : INFINITY;
    else v = std::ldexp(static_cast<float>(mantissa | 0x400), static_cast<int>(exponent) - 25);
    return sign ? -v : v;
}

// One layout transition over colour_range, with queue ownership left unchanged.
void barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
             VkAccessFlags dst_access, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.oldLayout = from;
    b.newLayout = to;
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = colour_range;
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Compiles the program's stage to SPIR-V words; codeSize is in bytes, hence × 4. The caller
// destroys the module once the pipeline exists.
VkShaderModule shader_module(VkDevice device, Program program, shaders::Stage stage) {
    std::vector<uint32_t> words = shaders::compile(program, stage);
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    VkShaderModule module;
    check(vkCreateShaderModule(device, &info, nullptr, &module), "shader module");
    return module;
}

// Any binding kind other than the three named is bound as a storage buffer.
VkDescriptorType descriptor_type(shaders::BindingKind kind) {
    switch (kind) {
    case shaders::BindingKind::sampled_texture: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case shaders::BindingKind::sampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
    case shaders::BindingKind::uniform_buffer: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    default: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
}

enum class Blend { replace, premultiplied_over, additive };

// Replace writes the source as is. Premultiplied-over computes src + dst·(1 − srcα), and additive
// computes src + dst, for colour and alpha alike.
VkPipelineColorBlendAttachmentState blend_state(Blend blend) {
    VkPipelineColorBlendAttachmentState s{};
    s.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                       VK_COLOR_COMPONENT_A_BIT;
    if (blend == Blend::replace) return s;
    s.blendEnable = VK_TRUE;
    s.srcColorBlendFactor = s.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    s.dstColorBlendFactor = s.dstAlphaBlendFactor =
        blend == Blend::additive ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    s.colorBlendOp = s.alphaBlendOp = VK_BLEND_OP_ADD;
    return s;
}

// Copies into host-visible buffers are complete and visible before the host maps them.
void transfers_visible_to_host(VkCommandBuffer cmd) {
    // Transfer writes are made available to host reads before the fence signals.
    VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0, nullptr, 0,
                         nullptr);
}

// Negative height keeps clip y pointing up, so the programs' clip formulas stand as written.
void set_viewport(VkCommandBuffer cmd, uint32_t width, uint32_t height) {
    // The viewport starts at y = height with a negative height, flipping y.
    VkViewport vp{0, static_cast<float>(height), static_cast<float>(width), -static_cast<float>(height), 0, 1};
    VkRect2D scissor{{0, 0}, {width, height}};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
}
}  // namespace

// Each parameter block is bound at its own offset, so the stride is rounded up to the device's
// storage-offset alignment, or 16 if that is smaller; e.g. 208 bytes at an alignment of 256 gives
// a stride of 256.
FieldGpu::FieldGpu(VulkanContext &ctx, BakeSize bake) : ctx_(ctx), device_(ctx.device()) {
    VkDeviceSize align = std::max<VkDeviceSize>(ctx.properties().limits.minStorageBufferOffsetAlignment, 16);
    param_stride_ = (param_block_bytes + align - 1) / align * align;
    // A default Packed gives the record sizes and the first upload's contents.
    Packed empty;
    params_ = create_buffer(param_stride_ * param_blocks, storage_usage, host_memory);
    masses_ = create_buffer(sizeof(empty.masses), record_usage, host_memory);
    disturbances_ = create_buffer(sizeof(empty.disturbances), record_usage, host_memory);
    couplings_ = create_buffer(sizeof(empty.couplings), record_usage, host_memory);
    strata_ = create_buffer(sizeof(empty.strata), storage_usage, host_memory);
    plinths_ = create_buffer(sizeof(empty.plinths), record_usage, host_memory);
    // One vec4 per mass, plinth or disturbance, as upload fills them.
    mass_turns_ = create_buffer(max_masses * 16, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, host_memory);
    keel_relations_ = create_buffer(max_plinths * 16, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, host_memory);
    disturbance_pulses_ = create_buffer(max_disturbances * 16, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, host_memory);
    for (size_t l = 0; l < 3; ++l) {
        // The compute pass writes device-local memory; record_residual copies it into the
        // host-mapped twin, which is what project_residual reads.
        residual_[l] = create_buffer(residual_bytes,
                                     VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                     VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        residual_read_[l] = create_buffer(residual_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, host_memory);
    }
    // Sized for the largest bake bake_size allows; encode regrows it only for a larger field.
    bake_tiles_ = create_buffer(bake_tile_words(768, 576) * 4, storage_usage, host_memory);
    // 16 zero bytes, read as a cover list of no columns; bound where nothing should be culled.
    no_cover_ = create_buffer(16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host_memory);
    std::memset(no_cover_.mapped, 0, 16);
    residue_tiles_ = create_buffer(residue_tile_words(residue_size, residue_size) * 4, storage_usage, host_memory);
    for (size_t l = 0; l < 3; ++l) {
        sheet_points_[l] = create_buffer(sheet_points_initial * sheet_point_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                         VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        sheet_points_capacity_[l] = sheet_points_initial;
    }
    // Creates the first index buffer, with 32768 quads.
    ensure_sheet_indices(2 * sheet_points_initial);
    // A 16-byte header plus 4 bytes per near-layer column.
    near_cover_ = create_buffer(16 + 4 * sheet_points_initial, storage_usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // Fills the record buffers and sizes the sheet buffers before any descriptor set refers to
    // them.
    upload(empty, true);

    VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sci.magFilter = sci.minFilter = VK_FILTER_LINEAR;
    sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sci.maxLod = 0;
    check(vkCreateSampler(device_, &sci, nullptr, &sampler_), "linear sampler");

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
    // Timestamps are optional: without support the query pool stays null, and pass_times returns
    // nothing.
    if (ctx.properties().limits.timestampComputeAndGraphics) {
        VkQueryPoolCreateInfo qci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qci.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qci.queryCount = timestamp_count;
        check(vkCreateQueryPool(device_, &qci, nullptr, &timestamps_), "timestamp queries");
    }

    create_render_passes();
    // Two residue textures so one can be read while the other is baked; see encode.
    residue_[0] = create_bake_texture(residue_size, residue_size);
    residue_[1] = create_bake_texture(residue_size, residue_size);
    field_ = create_bake_texture(bake.width, bake.height);
    for (int i = 0; i < 2; ++i)
        residue_fb_[i] = framebuffer(bake_pass_, residue_[i].view, residue_size, residue_size);
    field_fb_ = framebuffer(bake_pass_, field_.view, field_.width, field_.height);
    // The static bakes share the field's size, so they are rebuilt whenever it changes.
    create_statics_textures();
    create_layouts_and_pipelines();
    create_descriptor_sets();
}

// Waits for the last submission, which may still use these objects, before destroying anything.
FieldGpu::~FieldGpu() {
    wait_for_frame();
    vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
    for (VkPipeline p : {residue_pipeline_, field_pipeline_, sheet_pipeline_, cores_pipeline_, strata_pipeline_,
                         residual_pipeline_, sheet_points_pipeline_, sheet_cover_pipeline_, statics_pipeline_,
                         ground_pipeline_, artic_pipeline_})
        vkDestroyPipeline(device_, p, nullptr);
    for (auto l : pipeline_layouts_) vkDestroyPipelineLayout(device_, l, nullptr);
    for (auto l : set_layouts_) vkDestroyDescriptorSetLayout(device_, l, nullptr);
    for (VkFramebuffer fb : {residue_fb_[0], residue_fb_[1], field_fb_}) vkDestroyFramebuffer(device_, fb, nullptr);
    destroy(residue_[0]);
    destroy(residue_[1]);
    destroy(field_);
    destroy_statics_textures();
    vkDestroySampler(device_, sampler_, nullptr);
    if (timestamps_) vkDestroyQueryPool(device_, timestamps_, nullptr);
    vkDestroyFence(device_, fence_, nullptr);
    vkDestroyCommandPool(device_, pool_, nullptr);
    vkDestroyRenderPass(device_, sheet_pass_, nullptr);
    vkDestroyRenderPass(device_, bake_pass_, nullptr);
    vkDestroyRenderPass(device_, statics_pass_, nullptr);
    for (Buffer *b : {&params_, &masses_, &disturbances_, &couplings_, &strata_, &plinths_, &bake_tiles_, &residue_tiles_,
                      &mass_turns_, &keel_relations_, &disturbance_pulses_, &near_cover_, &no_cover_})
        destroy(*b);
    for (Buffer &b : sheet_points_) destroy(b);
    destroy(sheet_indices_);
    for (size_t l = 0; l < 3; ++l) {
        destroy(residual_[l]);
        destroy(residual_read_[l]);
    }
}

void FieldGpu::create_render_passes() {
    // One colour attachment in one subpass, shared by all three render passes.
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &ref;

    // The sheet pass: the host's image arrives in any layout, is cleared, and leaves
    // ready for transfer reads (the host's copy or readback).
    VkAttachmentDescription target{};
    target.format = target_format;
    target.samples = VK_SAMPLE_COUNT_1_BIT;
    target.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    target.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    target.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    target.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    target.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    target.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // Before the pass, earlier transfer and colour writes to the target must finish. After it,
    // colour writes are visible to transfer reads, for the host's copy or a readback.
    VkSubpassDependency sheet_deps[2]{};
    sheet_deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    sheet_deps[0].srcStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    sheet_deps[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_VERTEX_SHADER_BIT;
    sheet_deps[0].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    sheet_deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT;
    sheet_deps[1].srcSubpass = 0;
    sheet_deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    sheet_deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    sheet_deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    sheet_deps[1].dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    sheet_deps[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    VkRenderPassCreateInfo rpci{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    rpci.attachmentCount = 1;
    rpci.pAttachments = &target;
    rpci.subpassCount = 1;
    rpci.pSubpasses = &subpass;
    rpci.dependencyCount = 2;
    rpci.pDependencies = sheet_deps;
    check(vkCreateRenderPass(device_, &rpci, nullptr, &sheet_pass_), "sheet render pass");

    // Residue and field bakes: every texel is written, so the old contents are not loaded;
    // the texture leaves readable by the next pass's shaders.
    VkAttachmentDescription bake = target;
    // Bakes use field_format; the old texels are discarded, and the pass leaves the image sampled.
    bake.format = field_format;
    bake.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    bake.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    bake.finalLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    constexpr VkPipelineStageFlags readers = VK_PIPELINE_STAGE_VERTEX_SHADER_BIT |
                                             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    VkSubpassDependency bake_deps[2]{};
    bake_deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    // Earlier shader and transfer reads of a bake texture must finish before the pass overwrites
    // it; a ping-pong residue was read by the previous frame.
    bake_deps[0].srcStageMask = readers | VK_PIPELINE_STAGE_TRANSFER_BIT;
    bake_deps[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    bake_deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    bake_deps[1].srcSubpass = 0;
    bake_deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    bake_deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    bake_deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    bake_deps[1].dstStageMask = readers | VK_PIPELINE_STAGE_TRANSFER_BIT;
    bake_deps[1].dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT;
    rpci.pAttachments = &bake;
    rpci.pDependencies = bake_deps;
    check(vkCreateRenderPass(device_, &rpci, nullptr, &bake_pass_), "bake render pass");
    // rpci still points at bake, so only the format differs between the bake and statics passes.
    bake.format = statics_format;
    check(vkCreateRenderPass(device_, &rpci, nullptr, &statics_pass_), "statics render pass");
}

void FieldGpu::create_layouts_and_pipelines() {
    // One set layout and pipeline layout per program, indexed by its enum value. A compute
    // program's bindings are visible to the compute stage, any other's to vertex and fragment.
    for (const auto &p : shaders::programs) {
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        VkShaderStageFlags stages = p.stages()[0] == shaders::Stage::compute
                                        ? VK_SHADER_STAGE_COMPUTE_BIT
                                        : VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
        for (const auto &b : p.bindings()) bindings.push_back({b.number, descriptor_type(b.kind), 1, stages, nullptr});
        VkDescriptorSetLayoutCreateInfo lci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        lci.bindingCount = static_cast<uint32_t>(bindings.size());
        lci.pBindings = bindings.data();
        size_t i = static_cast<size_t>(p.program);
        check(vkCreateDescriptorSetLayout(device_, &lci, nullptr, &set_layouts_[i]), "descriptor set layout");
        VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &set_layouts_[i];
        check(vkCreatePipelineLayout(device_, &pli, nullptr, &pipeline_layouts_[i]), "pipeline layout");
    }

    // There is no vertex input: each program builds its geometry from vertex and instance indices.
    // Viewport and scissor are dynamic, so one pipeline serves any target size.
    auto graphics = [&](Program program, VkRenderPass pass, Blend blend) {
        VkShaderModule vs = shader_module(device_, program, shaders::Stage::vertex);
        VkShaderModule fs = shader_module(device_, program, shaders::Stage::fragment);
        VkPipelineShaderStageCreateInfo stages[2]{};
        stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vs,
                     "main", nullptr};
        stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
                     fs, "main", nullptr};
        VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        viewport.viewportCount = viewport.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.lineWidth = 1;
        VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState attachment = blend_state(blend);
        VkPipelineColorBlendStateCreateInfo colour{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        colour.attachmentCount = 1;
        colour.pAttachments = &attachment;
        VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
        dynamic.dynamicStateCount = 2;
        dynamic.pDynamicStates = dynamic_states;
        VkGraphicsPipelineCreateInfo gci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        gci.stageCount = 2;
        gci.pStages = stages;
        gci.pVertexInputState = &input;
        gci.pInputAssemblyState = &assembly;
        gci.pViewportState = &viewport;
        gci.pRasterizationState = &raster;
        gci.pMultisampleState = &multisample;
        gci.pColorBlendState = &colour;
        gci.pDynamicState = &dynamic;
        gci.layout = pipeline_layouts_[static_cast<size_t>(program)];
        gci.renderPass = pass;
        VkPipeline pipeline;
        check(vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &gci, nullptr, &pipeline), "render pipeline");
        // Modules are needed only while the pipeline is created.
        vkDestroyShaderModule(device_, vs, nullptr);
        vkDestroyShaderModule(device_, fs, nullptr);
        return pipeline;
    };
    residue_pipeline_ = graphics(Program::residue, bake_pass_, Blend::replace);
    field_pipeline_ = graphics(Program::field, bake_pass_, Blend::replace);
    statics_pipeline_ = graphics(Program::field_statics, statics_pass_, Blend::replace);
    ground_pipeline_ = graphics(Program::field_ground, statics_pass_, Blend::replace);
    artic_pipeline_ = graphics(Program::field_artic, statics_pass_, Blend::replace);
    sheet_pipeline_ = graphics(Program::sheet, sheet_pass_, Blend::premultiplied_over);
    cores_pipeline_ = graphics(Program::cores, sheet_pass_, Blend::additive);
    strata_pipeline_ = graphics(Program::strata, sheet_pass_, Blend::premultiplied_over);

    // Compute pipelines for the residual projection, the sheet points and the near cover.
    auto compute = [&](Program program) {
        VkShaderModule cs = shader_module(device_, program, shaders::Stage::compute);
        VkComputePipelineCreateInfo cci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        cci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, cs,
                     "main", nullptr};
        cci.layout = pipeline_layouts_[static_cast<size_t>(program)];
        VkPipeline pipeline;
        check(vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &cci, nullptr, &pipeline), "compute pipeline");
        vkDestroyShaderModule(device_, cs, nullptr);
        return pipeline;
    };
    residual_pipeline_ = compute(Program::field_residual);
    sheet_points_pipeline_ = compute(Program::sheet_points);
    sheet_cover_pipeline_ = compute(Program::sheet_cover);
}

namespace {
// The resources one descriptor set binds, by binding number.
struct SetWriter {
    // Collects descriptor writes while bindings are chained on a temporary. The pBufferInfo and
    // pImageInfo pointers are set only in the destructor, at the end of the full expression, when
    // the vectors have stopped growing; pointers taken at push time could dangle after a
    // reallocation.
    VkDevice device;
    VkDescriptorSet set;
    std::vector<VkDescriptorBufferInfo> buffers;
    std::vector<VkDescriptorImageInfo> images;
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<std::pair<size_t, bool>> targets;  // index into buffers (true) or images (false)

    SetWriter(VkDevice d, VkDescriptorSet s) : device(d), set(s) {
        buffers.reserve(8);
        images.reserve(8);
    }
    SetWriter &buffer(uint32_t binding, VkBuffer b, VkDeviceSize offset, VkDeviceSize range) {
        buffers.push_back({b, offset, range});
        add(binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffers.size() - 1, true);
        return *this;
    }
    SetWriter &uniform(uint32_t binding, VkBuffer b) {
        buffers.push_back({b, 0, VK_WHOLE_SIZE});
        add(binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, buffers.size() - 1, true);
        return *this;
    }
    SetWriter &texture(uint32_t binding, VkImageView view) {
        images.push_back({VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
        add(binding, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, images.size() - 1, false);
        return *this;
    }
    SetWriter &sampler(uint32_t binding, VkSampler s) {
        images.push_back({s, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
        add(binding, VK_DESCRIPTOR_TYPE_SAMPLER, images.size() - 1, false);
        return *this;
    }
    void add(uint32_t binding, VkDescriptorType type, size_t index, bool is_buffer) {
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstSet = set;
        w.dstBinding = binding;
        w.descriptorCount = 1;
        w.descriptorType = type;
        writes.push_back(w);
        targets.emplace_back(index, is_buffer);
    }
    // Writes every collected binding in one vkUpdateDescriptorSets; the sets must not be in use by
    // a pending frame.
    ~SetWriter() {
        for (size_t i = 0; i < writes.size(); ++i) {
            if (targets[i].second) writes[i].pBufferInfo = &buffers[targets[i].first];
            else writes[i].pImageInfo = &images[targets[i].first];
        }
        vkUpdateDescriptorSets(device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    }
};
}  // namespace

void FieldGpu::create_descriptor_sets() {
    // The 19 sets allocated below (2 residue, 2 field, 3 each of sheet, residual and sheet-points,
    // and 6 single) fit within maxSets 24.
    VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 96},
                                    {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 32},
                                    {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 24},
                                    {VK_DESCRIPTOR_TYPE_SAMPLER, 24}};
    VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dpi.maxSets = 24;
    dpi.poolSizeCount = 4;
    dpi.pPoolSizes = sizes;
    check(vkCreateDescriptorPool(device_, &dpi, nullptr, &descriptor_pool_), "descriptor pool");
    auto allocate = [&](Program p) {
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = descriptor_pool_;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &set_layouts_[static_cast<size_t>(p)];
        VkDescriptorSet set;
        check(vkAllocateDescriptorSets(device_, &ai, &set), "descriptor set");
        return set;
    };
    for (int i = 0; i < 2; ++i) {
        residue_sets_[i] = allocate(Program::residue);
        field_sets_[i] = allocate(Program::field);
    }
    for (int l = 0; l < 3; ++l) {
        sheet_sets_[l] = allocate(Program::sheet);
        residual_sets_[l] = allocate(Program::field_residual);
        sheet_points_sets_[l] = allocate(Program::sheet_points);
    }
    cores_set_ = allocate(Program::cores);
    strata_set_ = allocate(Program::strata);
    statics_set_ = allocate(Program::field_statics);
    ground_set_ = allocate(Program::field_ground);
    artic_set_ = allocate(Program::field_artic);
    sheet_cover_set_ = allocate(Program::sheet_cover);
    write_bake_sets();
    write_field_sets();
    write_statics_sets();
}

void FieldGpu::write_bake_sets() {
    // Block b starts at b strides into params_ and spans one block.
    auto block = [&](size_t b) { return std::pair{b * param_stride_, param_block_bytes}; };
    for (int i = 0; i < 2; ++i) {
        // Residue set i reads residue[i] (and writes the other); field set i reads what that wrote.
        SetWriter(device_, residue_sets_[i])
            .buffer(0, params_.buffer, block(block_residue).first, param_block_bytes)
            .buffer(1, masses_.buffer, 0, VK_WHOLE_SIZE)
            .buffer(2, disturbances_.buffer, 0, VK_WHOLE_SIZE)
            .buffer(3, couplings_.buffer, 0, VK_WHOLE_SIZE)
            .texture(4, residue_[i].view)
            .sampler(5, sampler_)
            .buffer(6, residue_tiles_.buffer, 0, VK_WHOLE_SIZE);
        // Field set i samples residue_[1 − i], the texture that residue set i's pass wrote during
        // the same frame.
        SetWriter(device_, field_sets_[i])
            .buffer(0, params_.buffer, block(block_field).first, param_block_bytes)
            .texture(4, residue_[1 - i].view)
            .sampler(5, sampler_)
            .buffer(7, bake_tiles_.buffer, 0, VK_WHOLE_SIZE)
            .uniform(8, masses_.buffer)
            .uniform(9, disturbances_.buffer)
            .uniform(10, couplings_.buffer)
            .uniform(15, disturbance_pulses_.buffer);
    }
    // The statics bake reads the plinths, keel relations and bake tiles; its ground texture is
    // bound in write_statics_sets.
    SetWriter(device_, statics_set_)
        .buffer(0, params_.buffer, block(block_field).first, param_block_bytes)
        .sampler(5, sampler_)
        .uniform(6, plinths_.buffer)
        .buffer(7, bake_tiles_.buffer, 0, VK_WHOLE_SIZE)
        .uniform(14, keel_relations_.buffer);
    SetWriter(device_, artic_set_)
        .buffer(0, params_.buffer, block(block_field).first, param_block_bytes)
        .uniform(6, plinths_.buffer)
        .buffer(7, bake_tiles_.buffer, 0, VK_WHOLE_SIZE)
        .uniform(9, disturbances_.buffer);
    SetWriter(device_, ground_set_)
        .buffer(0, params_.buffer, block(block_field).first, param_block_bytes)
        .uniform(8, masses_.buffer)
        .uniform(11, mass_turns_.buffer);
    SetWriter(device_, cores_set_)
        .buffer(0, params_.buffer, block(block_far).first, param_block_bytes)
        .buffer(2, disturbances_.buffer, 0, VK_WHOLE_SIZE);
    SetWriter(device_, strata_set_)
        .buffer(0, params_.buffer, block(block_far).first, param_block_bytes)
        .buffer(1, masses_.buffer, 0, VK_WHOLE_SIZE)
        .buffer(4, strata_.buffer, 0, VK_WHOLE_SIZE);
}

void FieldGpu::write_statics_sets() {
    // Kept apart from write_bake_sets because these textures are recreated on resize while the
    // residue sets are not.
    for (VkDescriptorSet set : field_sets_) SetWriter(device_, set).texture(12, statics_.view).texture(16, artic_.view);
    // The statics bake samples ground, which is why encode rebakes statics whenever ground is
    // rebaked.
    SetWriter(device_, statics_set_).texture(13, ground_.view);
}

// Each is written by its pass before any bake reads it (they start dirty).
void FieldGpu::create_statics_textures() {
    // Each static texture is created at the field size with its own framebuffer in the statics
    // pass.
    for (auto [img, fb] : {std::pair{&statics_, &statics_fb_}, std::pair{&ground_, &ground_fb_},
                           std::pair{&artic_, &artic_fb_}}) {
        *img = create_image(field_.width, field_.height, statics_format,
                            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        *fb = framebuffer(statics_pass_, img->view, img->width, img->height);
    }
    // New textures are undefined, so all three bakes must run before the field bake samples them.
    ground_dirty_ = statics_dirty_ = artic_dirty_ = true;
}

void FieldGpu::destroy_statics_textures() {
    for (VkFramebuffer fb : {statics_fb_, ground_fb_, artic_fb_}) vkDestroyFramebuffer(device_, fb, nullptr);
    destroy(statics_);
    destroy(ground_);
    destroy(artic_);
}

void FieldGpu::write_field_sets() {
    for (size_t l = 0; l < 3; ++l) {
        VkDeviceSize offset = (block_far + l) * param_stride_;
        // The far and middle layers are culled by the near layer's cover. The near layer gets
        // no_cover_, so it never culls itself.
        const Buffer &cover = l < 2 ? near_cover_ : no_cover_;
        SetWriter(device_, sheet_sets_[l])
            .buffer(0, params_.buffer, offset, param_block_bytes)
            .buffer(6, sheet_points_[l].buffer, 0, VK_WHOLE_SIZE)
            .buffer(9, cover.buffer, 0, VK_WHOLE_SIZE);
        SetWriter(device_, sheet_points_sets_[l])
            .buffer(0, params_.buffer, offset, param_block_bytes)
            .uniform(7, masses_.buffer)
            .texture(4, field_.view)
            .sampler(5, sampler_)
            .buffer(6, sheet_points_[l].buffer, 0, VK_WHOLE_SIZE);
        SetWriter(device_, residual_sets_[l])
            .buffer(0, params_.buffer, offset, param_block_bytes)
            .uniform(7, masses_.buffer)
            .texture(4, field_.view)
            .sampler(5, sampler_)
            .buffer(6, residual_[l].buffer, 0, VK_WHOLE_SIZE);
    }
    // The cover compute reads the near layer's points and writes near_cover_, which the other two
    // sheet sets read.
    SetWriter(device_, sheet_cover_set_)
        .buffer(0, params_.buffer, block_near * param_stride_, param_block_bytes)
        .buffer(6, sheet_points_[2].buffer, 0, VK_WHOLE_SIZE)
        .buffer(9, near_cover_.buffer, 0, VK_WHOLE_SIZE);
}

// Read at the next encode; encode still skips culling when the near layer is only partly drawn.
void FieldGpu::cull_under_near(bool on) { cull_under_near_ = on; }

// Creates a buffer on its own allocation and binds it. Host-visible memory stays mapped until
// destroy frees it.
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

// Null handles are skipped and the Buffer is reset, so destroying twice frees nothing twice.
void FieldGpu::destroy(Buffer &b) {
    if (b.buffer) vkDestroyBuffer(device_, b.buffer, nullptr);
    if (b.memory) vkFreeMemory(device_, b.memory, nullptr);
    b = {};
}

// A view is created only for sampled or attachment images; the others have a null view.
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
    if (usage & (VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
        VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vci.image = img.image;
        vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vci.format = format;
        vci.subresourceRange = colour_range;
        check(vkCreateImageView(device_, &vci, nullptr, &img.view), "image view");
    }
    return img;
}

void FieldGpu::destroy(Image &img) {
    if (img.view) vkDestroyImageView(device_, img.view, nullptr);
    if (img.image) vkDestroyImage(device_, img.image, nullptr);
    if (img.memory) vkFreeMemory(device_, img.memory, nullptr);
    img = {};
}

// Submits synchronously on the frame's own command buffer and fence: it waits for any frame in
// flight, records, submits and waits again. So it never overlaps a frame.
void FieldGpu::one_time(const std::function<void(VkCommandBuffer)> &record) {
    wait_for_frame();
    check(vkResetCommandBuffer(commands_, 0), "reset commands");
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(commands_, &begin), "begin commands");
    record(commands_);
    check(vkEndCommandBuffer(commands_), "end commands");
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands_;
    check(ctx_.submit(1, &submit, fence_), "Vulkan queue");
    in_flight_ = true;
    wait_for_frame();
}

// Vulkan textures start undefined: bake textures start as zeros, ready to be sampled.
Image FieldGpu::create_bake_texture(uint32_t width, uint32_t height) {
    // Cleared to zero and left shader-readable, so sampling before the first bake reads zeros.
    Image img = create_image(width, height, field_format, bake_usage);
    one_time([&](VkCommandBuffer cmd) {
        barrier(cmd, img.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkClearColorValue zero{};
        vkCmdClearColorImage(cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &colour_range);
        barrier(cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    });
    return img;
}

VkFramebuffer FieldGpu::framebuffer(VkRenderPass pass, VkImageView view, uint32_t width, uint32_t height) {
    VkFramebufferCreateInfo fbi{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fbi.renderPass = pass;
    fbi.attachmentCount = 1;
    fbi.pAttachments = &view;
    fbi.width = width;
    fbi.height = height;
    fbi.layers = 1;
    VkFramebuffer fb;
    check(vkCreateFramebuffer(device_, &fbi, nullptr, &fb), "framebuffer");
    return fb;
}

// Only the field and its three static textures depend on the bake size; residue_size is fixed. The
// rebuilt textures start dirty, and every set that binds them is rewritten.
void FieldGpu::resize_field(BakeSize bake) {
    if (bake.width == field_.width && bake.height == field_.height) return;
    wait_for_frame();
    vkDestroyFramebuffer(device_, field_fb_, nullptr);
    destroy(field_);
    field_ = create_bake_texture(bake.width, bake.height);
    field_fb_ = framebuffer(bake_pass_, field_.view, field_.width, field_.height);
    destroy_statics_textures();
    create_statics_textures();
    write_field_sets();
    write_statics_sets();
}

// Does nothing when nothing is in flight. Otherwise it waits and resets the fence, then frees the
// per-frame view and framebuffer, which must outlive the submission that used them.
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

// Waits first because the GPU reads these mapped buffers. Parameter blocks, disturbances, plinths,
// pulses and keel relations are written every call. Masses, couplings, strata and the mass turns
// are written only when statics_changed, along with the host copies encode packs tiles from.
void FieldGpu::upload(const Packed &packed, bool statics_changed) {
    wait_for_frame();
    for (size_t b = 0; b < param_blocks; ++b)
        std::memcpy(static_cast<uint8_t *>(params_.mapped) + b * param_stride_, packed.param(b, slot_rect),
                    param_block_bytes);
    write(disturbances_, packed.disturbances);
    write(plinths_, packed.plinths);
    // The bulge's pulse: a sine of the clock per disturbance, not one per texel. The
    // argument is formed in 32-bit floats, as the bake would form it.
    std::array<float, max_disturbances * 4> pulses{};
    // The clock, read from the field block the bake reads, so the pulse matches the frame's time.
    const float t = packed.param(block_field, slot_view)[3];
    for (size_t i = 0; i < max_disturbances; ++i) {
        const float *d = &packed.disturbances[i * disturbance_vec4s * 4];
        pulses[i * 4] = static_cast<float>(std::sin(t * d[4] + d[5]));
    }
    write(disturbance_pulses_, pulses);
    std::array<uint32_t, max_plinths * 4> relations{};
    // One relation word per plinth slot, each in the first lane of its vec4.
    const auto related = keel_relations(packed.plinths.data(), packed.plinth_count);
    for (size_t i = 0; i < max_plinths; ++i) relations[i * 4] = related[i];
    write(keel_relations_, relations);
    if (statics_changed) {
        write(masses_, packed.masses);
        // (cos, sin) of each phase: the bake's lobes then need no sine of it per texel.
        std::array<float, max_masses * 4> turns{};
        for (size_t i = 0; i < max_masses; ++i) {
            const double phase = packed.masses[(i * mass_vec4s + 2) * 4];
            turns[i * 4] = static_cast<float>(std::cos(phase));
            turns[i * 4 + 1] = static_cast<float>(std::sin(phase));
        }
        write(mass_turns_, turns);
        write(couplings_, packed.couplings);
        write(strata_, packed.strata);
        masses_copy_ = packed.masses;
        couplings_copy_ = packed.couplings;
    }
    const float *bake = packed.param(block_field, slot_rect);
    const float *rect = bake + slot_field_rect * 4;
    // The ground rebakes when the statics change or when this five-float key changes: a count slot
    // and the field rectangle.
    const std::array<float, 5> ground_key{bake[slot_counts * 4], rect[0], rect[1], rect[2], rect[3]};
    if (statics_changed || ground_key != ground_key_) ground_dirty_ = true;
    const bool plinths_changed = packed.plinths != plinths_copy_;
    // The statics rebake when the plinth count slot or any plinth record changes.
    if (bake[slot_grid * 4 + 3] != statics_plinth_count_ || plinths_changed) statics_dirty_ = true;
    const std::array<float, 6> artic_key{bake[slot_counts * 4 + 1], bake[slot_grid * 4 + 3], rect[0], rect[1], rect[2],
                                         rect[3]};
    // The artic bake depends on two count slots, the rectangle, the plinths and the disturbances,
    // so a moving disturbance rebakes it every frame.
    if (artic_key != artic_key_ || plinths_changed || packed.disturbances != disturbances_copy_) artic_dirty_ = true;
    artic_key_ = artic_key;
    ground_key_ = ground_key;
    statics_plinth_count_ = bake[slot_grid * 4 + 3];
    disturbances_copy_ = packed.disturbances;
    plinths_copy_ = packed.plinths;
    // Copies kept for encode's tile packing, which runs after upload returns.
    std::memcpy(bake_block_.data(), bake, sizeof bake_block_);
    std::memcpy(residue_block_.data(), packed.param(block_residue, slot_rect), sizeof residue_block_);
    for (size_t l = 0; l < 3; ++l) {
        // Negative columns and rows read as 0, and columns as at least 1: a grid of {0, 5} gives 1
        // column and 5 rows.
        const float *grid = packed.param(block_far + l, slot_grid);
        // As the programs read the grid: columns at least 1.
        sheet_grid_[l] = {std::max<uint32_t>(static_cast<uint32_t>(std::max(grid[0], 0.0f)), 1),
                          static_cast<uint32_t>(std::max(grid[1], 0.0f))};
        // Holds a point per grid cell and two quads of indices per cell, the most that encode
        // draws.
        ensure_sheet_points(l, static_cast<VkDeviceSize>(sheet_grid_[l].columns) * sheet_grid_[l].rows);
        ensure_sheet_indices(2 * static_cast<VkDeviceSize>(sheet_grid_[l].columns) * sheet_grid_[l].rows);
    }
    // The near cover list holds one entry per near column.
    ensure_near_cover(sheet_grid_[2].columns);
}

// Grows the buffer to the larger of what is needed and twice the old size, and rebinds it in the
// field sets. The old contents are not kept; the cover pass rewrites them each frame.
void FieldGpu::ensure_near_cover(VkDeviceSize columns) {
    const VkDeviceSize bytes = 16 + 4 * columns;
    if (bytes <= near_cover_.size) return;
    wait_for_frame();
    destroy(near_cover_);
    near_cover_ = create_buffer(std::max<VkDeviceSize>(bytes, 2 * near_cover_.size), storage_usage,
                                VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    write_field_sets();
}

// Capacity starts at the larger of the current size and 32768 quads and doubles until it fits;
// 100,000 quads gives 131,072. Each quad maps corners 4q…4q+3 to the triangles (0, 1, 2) and (0,
// 2, 3).
void FieldGpu::ensure_sheet_indices(VkDeviceSize quads) {
    if (quads <= sheet_index_quads_) return;
    wait_for_frame();
    VkDeviceSize capacity = std::max<VkDeviceSize>(sheet_index_quads_, 2 * sheet_points_initial);
    while (capacity < quads) capacity *= 2;
    destroy(sheet_indices_);
    sheet_indices_ = create_buffer(capacity * 6 * 4, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, host_memory);
    auto *indices = static_cast<uint32_t *>(sheet_indices_.mapped);
    for (uint32_t q = 0; q < capacity; ++q) {
        const uint32_t corner = 4 * q;
        const uint32_t quad[6] = {corner, corner + 1, corner + 2, corner, corner + 2, corner + 3};
        std::memcpy(indices + 6 * static_cast<size_t>(q), quad, sizeof quad);
    }
    sheet_index_quads_ = capacity;
}

// Grows a layer's sheet-points buffer to hold the grid (only after the frame in flight is done).
void FieldGpu::ensure_sheet_points(size_t layer, VkDeviceSize segments) {
    // Doubles the layer's capacity until it fits, e.g. 16384 → 65536 for 40,000 segments. Then it
    // rebinds the sets, which point at the old buffer.
    if (segments <= sheet_points_capacity_[layer]) return;
    wait_for_frame();
    VkDeviceSize capacity = sheet_points_capacity_[layer];
    while (capacity < segments) capacity *= 2;
    destroy(sheet_points_[layer]);
    sheet_points_[layer] = create_buffer(capacity * sheet_point_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                         VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    sheet_points_capacity_[layer] = capacity;
    write_field_sets();
}

// Dispatches 8×8 workgroups per layer over its grid, skipping layers with no rows. With cover, a
// barrier lets the cover pass read the points, and it runs one thread per near column in groups of
// 64. Without cover, only the 16-byte header of near_cover_ is zeroed. The last barrier makes the
// points visible to the sheet vertex shader.
void FieldGpu::record_sheet_points(VkCommandBuffer cmd, bool cover) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, sheet_points_pipeline_);
    for (size_t l = 0; l < 3; ++l) {
        if (sheet_grid_[l].rows == 0) continue;
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE,
                                pipeline_layouts_[static_cast<size_t>(Program::sheet_points)], 0, 1,
                                &sheet_points_sets_[l], 0, nullptr);
        vkCmdDispatch(cmd, (sheet_grid_[l].columns + 7) / 8, (sheet_grid_[l].rows + 7) / 8, 1);
    }
    VkMemoryBarrier written{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    written.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    written.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    if (cover) {
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                             &written, 0, nullptr, 0, nullptr);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, sheet_cover_pipeline_);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE,
                                pipeline_layouts_[static_cast<size_t>(Program::sheet_cover)], 0, 1, &sheet_cover_set_,
                                0, nullptr);
        vkCmdDispatch(cmd, (sheet_grid_[2].columns + 63) / 64, 1, 1);
    } else {
        // Nothing is left out: a grid of no columns.
        vkCmdFillBuffer(cmd, near_cover_.buffer, 0, 16, 0);
        // The zeroed header must reach the sheet vertex shaders, which read the cover list.
        VkMemoryBarrier filled{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        filled.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        filled.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, 0, 1, &filled,
                             0, nullptr, 0, nullptr);
    }
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, 0, 1,
                         &written, 0, nullptr, 0, nullptr);
}

// Draws one triangle of three generated vertices over the whole bake, with no vertex buffer.
void FieldGpu::bake_pass(VkCommandBuffer cmd, VkFramebuffer fb, uint32_t w, uint32_t h, VkPipeline pipeline,
                         Program program, VkDescriptorSet set) {
    VkRenderPassBeginInfo rbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    rbi.renderPass = bake_pass_;
    rbi.framebuffer = fb;
    rbi.renderArea = {{0, 0}, {w, h}};
    vkCmdBeginRenderPass(cmd, &rbi, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layouts_[static_cast<size_t>(program)], 0,
                            1, &set, 0, nullptr);
    set_viewport(cmd, w, h);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRenderPass(cmd);
}

// Dispatches 6 × ⌈rows/8⌉ workgroups per layer. It then copies rows × 48 points of 16 bytes into
// the host-readable twin; layers with 0 rows are skipped.
void FieldGpu::record_residual(VkCommandBuffer cmd, const ResidualRows &rows) {
    size_t layout = static_cast<size_t>(Program::field_residual);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, residual_pipeline_);
    for (size_t l = 0; l < 3; ++l) {
        if (rows[l] == 0) continue;
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layouts_[layout], 0, 1,
                                &residual_sets_[l], 0, nullptr);
        vkCmdDispatch(cmd, 6, (rows[l] + 7) / 8, 1);
    }
    VkMemoryBarrier written{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    written.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    written.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &written, 0,
                         nullptr, 0, nullptr);
    for (size_t l = 0; l < 3; ++l) {
        if (rows[l] == 0) continue;
        VkBufferCopy copy{0, 0, static_cast<VkDeviceSize>(rows[l]) * 48 * 16};
        vkCmdCopyBuffer(cmd, residual_[l].buffer, residual_read_[l].buffer, 1, &copy);
    }
    transfers_visible_to_host(cmd);
}

// Records and submits one frame. A readback buffer or residual rows make it wait for completion
// before it returns; an ordinary frame returns with the work still in flight.
void FieldGpu::encode(VkImage target, uint32_t width, uint32_t height, const FrameCounts &counts,
                      const Buffer *readback, const ResidualRows *residual) {
    wait_for_frame();

    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = target;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = target_format;
    vci.subresourceRange = colour_range;
    // A view and framebuffer are created for the host's image each frame; wait_for_frame destroys
    // them once that frame completes.
    check(vkCreateImageView(device_, &vci, nullptr, &frame_view_), "drawable view");
    frame_buffer_ = framebuffer(sheet_pass_, frame_view_, width, height);

    VkCommandBuffer cmd = commands_;
    check(vkResetCommandBuffer(cmd, 0), "reset commands");
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    check(vkBeginCommandBuffer(cmd, &begin), "begin commands");
    if (timestamps_) {
        vkCmdResetQueryPool(cmd, timestamps_, 0, timestamp_count);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timestamps_, 0);
    }

    // The bake's tile masks, for the bake's current size.
    pack_bake_tiles(bake_block_.data(), masses_copy_.data(), disturbances_copy_.data(), couplings_copy_.data(),
                    plinths_copy_.data(), field_.width, field_.height, tile_words_);
    // Regrows the tile buffer only when the field is larger than the starting size allows, then
    // rebinds the sets that use it.
    if (tile_words_.size() * 4 > bake_tiles_.size) {  // a bake larger than the engine's own sizes
        destroy(bake_tiles_);
        bake_tiles_ = create_buffer(tile_words_.size() * 4, storage_usage, host_memory);
        write_bake_sets();
    }
    std::memcpy(bake_tiles_.mapped, tile_words_.data(), tile_words_.size() * 4);
    pack_residue_tiles(residue_block_.data(), masses_copy_.data(), disturbances_copy_.data(), couplings_copy_.data(),
                       residue_size, residue_size, tile_words_);
    // The residue tile copy never exceeds the residue tile buffer.
    std::memcpy(residue_tiles_.mapped, tile_words_.data(),
                std::min<size_t>(tile_words_.size() * 4, static_cast<size_t>(residue_tiles_.size)));


    // The residue pass reads residue_[read] and writes the other texture. field_sets_[read]
    // samples residue_[1 − read], which is the texture just written. ping_pong_ flips after
    // submit, so the next frame reads this frame's result.
    uint32_t read = ping_pong_, written = 1 - ping_pong_;
    bake_pass(cmd, residue_fb_[written], residue_size, residue_size, residue_pipeline_, Program::residue,
              residue_sets_[read]);
    if (timestamps_) vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestamps_, 1);
    // The statics bake samples ground, so rebaking ground forces a statics bake in the same frame.
    if (ground_dirty_) {
        bake_pass(cmd, ground_fb_, ground_.width, ground_.height, ground_pipeline_, Program::field_ground,
                  ground_set_);
        statics_dirty_ = true;
        ground_dirty_ = false;
    }
    if (statics_dirty_) {
        bake_pass(cmd, statics_fb_, statics_.width, statics_.height, statics_pipeline_, Program::field_statics,
                  statics_set_);
        statics_dirty_ = false;
    }
    if (artic_dirty_) {
        bake_pass(cmd, artic_fb_, artic_.width, artic_.height, artic_pipeline_, Program::field_artic, artic_set_);
        artic_dirty_ = false;
    }
    bake_pass(cmd, field_fb_, field_.width, field_.height, field_pipeline_, Program::field, field_sets_[read]);
    if (timestamps_) vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestamps_, 2);
    // A near layer drawn in part covers nothing for certain.
    const uint64_t near_grid = 2ull * sheet_grid_[2].columns * sheet_grid_[2].rows;
    // Culling under the near layer needs the near layer drawn in full: its count must reach 2 ×
    // columns × rows.
    record_sheet_points(cmd, cull_under_near_ && counts.near >= near_grid);

    VkClearValue clear{};
    // The sheet pass clears the target to this opaque near-black.
    clear.color = {{0.024f, 0.027f, 0.035f, 1.0f}};
    VkRenderPassBeginInfo rbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    rbi.renderPass = sheet_pass_;
    rbi.framebuffer = frame_buffer_;
    rbi.renderArea = {{0, 0}, {width, height}};
    rbi.clearValueCount = 1;
    rbi.pClearValues = &clear;
    vkCmdBeginRenderPass(cmd, &rbi, VK_SUBPASS_CONTENTS_INLINE);
    set_viewport(cmd, width, height);
    auto layout = [&](Program p) { return pipeline_layouts_[static_cast<size_t>(p)]; };
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, sheet_pipeline_);
    vkCmdBindIndexBuffer(cmd, sheet_indices_.buffer, 0, VK_INDEX_TYPE_UINT32);
    const uint32_t layer_instances[3] = {counts.far, counts.middle, counts.near};
    for (size_t l = 0; l < 3; ++l) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout(Program::sheet), 0, 1, &sheet_sets_[l],
                                0, nullptr);
        // One draw of 6N indices: cheaper than N instances on a CPU rasteriser, and each
        // quad's shared corners are shaded once. Never more quads than the sheet-points
        // pass wrote segments for.
        uint32_t instances = static_cast<uint32_t>(std::min<uint64_t>(
            layer_instances[l], 2ull * sheet_grid_[l].columns * sheet_grid_[l].rows));
        vkCmdDrawIndexed(cmd, 6 * instances, 1, 0, 0, 0);
    }
    if (counts.strata) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, strata_pipeline_);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout(Program::strata), 0, 1, &strata_set_, 0,
                                nullptr);
        vkCmdDraw(cmd, 6, counts.strata, 0, 0);
    }
    if (counts.disturbances) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, cores_pipeline_);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout(Program::cores), 0, 1, &cores_set_, 0,
                                nullptr);
        vkCmdDraw(cmd, 6, counts.disturbances, 0, 0);
    }
    vkCmdEndRenderPass(cmd);
    if (timestamps_) {
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestamps_, 3);
        timestamps_written_ = true;
    }

    if (residual) record_residual(cmd, *residual);
    if (readback) {
        VkBufferImageCopy copy{};
        // The row length is in texels, taken from the padded buffer: render_to_bytes pads a width
        // of 1000 (4000 bytes) to 4096 bytes, giving 1024.
        copy.bufferRowLength = static_cast<uint32_t>(readback->size / height / 4);
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {width, height, 1};
        vkCmdCopyImageToBuffer(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->buffer, 1, &copy);
        transfers_visible_to_host(cmd);
    }
    check(vkEndCommandBuffer(cmd), "end commands");

    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    check(ctx_.submit(1, &submit, fence_), "Vulkan queue");
    in_flight_ = true;
    ping_pong_ = written;
    // Callers that read mapped memory right after encode need the copies finished.
    if (readback || residual) wait_for_frame();
}

// Waits for the frame and reads four 64-bit ticks. It returns the residue, field and sheet pass
// durations in milliseconds, or nothing if no frame was timed or the query fails.
std::optional<PassTimes> FieldGpu::pass_times() {
    if (!timestamps_ || !timestamps_written_) return std::nullopt;
    wait_for_frame();
    uint64_t ticks[timestamp_count];
    if (vkGetQueryPoolResults(device_, timestamps_, 0, timestamp_count, sizeof ticks, ticks, sizeof(uint64_t),
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) != VK_SUCCESS)
        return std::nullopt;
    // timestampPeriod is nanoseconds per tick; dividing by 1e6 gives milliseconds per tick.
    double ms = ctx_.properties().limits.timestampPeriod / 1e6;
    return PassTimes{(ticks[1] - ticks[0]) * ms, (ticks[2] - ticks[1]) * ms, (ticks[3] - ticks[2]) * ms};
}

std::vector<uint8_t> FieldGpu::render_to_bytes(uint32_t width, uint32_t height, const FrameCounts &counts) {
    Image img = create_image(width, height, target_format,
                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    // Rows padded to a multiple of 256 bytes, as buffer copies want them on most devices.
    VkDeviceSize row = (static_cast<VkDeviceSize>(width) * 4 + 255) / 256 * 256;
    // A temporary target and readback buffer are used. encode waits for the copy, and the rows are
    // copied out without their padding.
    Buffer readback = create_buffer(row * height, VK_BUFFER_USAGE_TRANSFER_DST_BIT, host_memory);
    encode(img.image, width, height, counts, &readback);
    if (!readback.mapped) fatal("mapped readback");
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(&out[static_cast<size_t>(y) * width * 4], static_cast<uint8_t *>(readback.mapped) + y * row,
                    static_cast<size_t>(width) * 4);
    destroy(readback);
    destroy(img);
    return out;
}

std::array<std::vector<ResidualPoint>, 3> FieldGpu::project_residual(const FrameCounts &counts,
                                                                      const ResidualRows &rows) {
    // A 1×1 target is enough, since only the residual buffers are read; the sheet pass still draws
    // into it.
    Image scratch = create_image(1, 1, target_format, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    encode(scratch.image, 1, 1, counts, nullptr, &rows);
    destroy(scratch);
    std::array<std::vector<ResidualPoint>, 3> points;
    for (size_t l = 0; l < 3; ++l) {
        if (!residual_read_[l].mapped) fatal("mapped residual readback");
        points[l].resize(static_cast<size_t>(rows[l]) * 48);
        std::memcpy(points[l].data(), residual_read_[l].mapped, points[l].size() * sizeof(ResidualPoint));
    }
    return points;
}

// Reads four 16-bit halves, 8 bytes, per texel. The image goes from shader-read to transfer-source
// and back, so later bakes still sample it in the layout their descriptors name.
std::vector<float> FieldGpu::read_half_texture(const Image &img) {
    Buffer buffer = create_buffer(static_cast<VkDeviceSize>(img.width) * img.height * 8,
                                  VK_BUFFER_USAGE_TRANSFER_DST_BIT, host_memory);
    one_time([&](VkCommandBuffer cmd) {
        barrier(cmd, img.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {img.width, img.height, 1};
        vkCmdCopyImageToBuffer(cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &copy);
        barrier(cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
        transfers_visible_to_host(cmd);
    });
    std::vector<float> out(static_cast<size_t>(img.width) * img.height * 4);
    const auto *halves = static_cast<const uint16_t *>(buffer.mapped);
    for (size_t i = 0; i < out.size(); ++i) out[i] = half_to_float(halves[i]);
    destroy(buffer);
    return out;
}

std::vector<float> FieldGpu::read_field() { return read_half_texture(field_); }
// After encode, ping_pong_ names the residue texture the latest frame wrote.
std::vector<float> FieldGpu::read_residue() { return read_half_texture(residue_[ping_pong_]); }

}  // namespace field
