#pragma once
// Every GPU object of the engine, and the recording of one frame as three passes:
// residue (what the field remembers), field bake, and the sheet with its overlays.
//
// One frame is in flight at a time: `upload` waits for the previous submission's
// fence before writing buffers a submitted frame may still read, and the view and
// framebuffer made for a host image live exactly until that fence signals.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "pack.hpp"
#include "shaders.hpp"
#include "vulkan_context.hpp"

namespace field {

// The target format of every drawable the engine renders into.
inline constexpr VkFormat target_format = VK_FORMAT_B8G8R8A8_UNORM;
inline constexpr VkFormat field_format = VK_FORMAT_R16G16B16A16_SFLOAT;
// The bake's static part and its ground (height, sag), and its articulation, are kept at
// full precision: the other terms are added to them, and the field texture rounds each
// to 16 bits once.
inline constexpr VkFormat statics_format = VK_FORMAT_R32G32_SFLOAT;
inline constexpr uint32_t residue_size = 256;

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void *mapped = nullptr;
    VkDeviceSize size = 0;
};

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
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

// Sampled rows of the residual projection, far, middle, near.
using ResidualRows = std::array<uint32_t, 3>;
// One projected point: screen y, articulation, packed tint bits, 0.
struct ResidualPoint {
    float y, articulation;
    uint32_t tint, unused;
};

// GPU time of each pass of the last finished frame, in milliseconds (absent without timestamps).
struct PassTimes {
    double residue = 0, field = 0, sheet = 0;
};

class FieldGpu {
public:
    FieldGpu(VulkanContext &ctx, BakeSize bake);
    ~FieldGpu();
    FieldGpu(const FieldGpu &) = delete;
    FieldGpu &operator=(const FieldGpu &) = delete;

    void resize_field(BakeSize bake);
    BakeSize field_size() const { return {field_.width, field_.height}; }

    // Writes the parameter blocks, disturbances and plinths; the statics too when they changed.
    void upload(const Packed &packed, bool statics_changed);

    // Records the frame's passes into `target` (any layout on entry, TRANSFER_SRC_OPTIMAL
    // after, colour writes visible to transfer reads) and submits. With `readback`, the
    // target is also copied into it (rows padded to 256 bytes); with `residual`, the
    // residual projection runs after the passes. Either makes the call wait.
    void encode(VkImage target, uint32_t width, uint32_t height, const FrameCounts &counts,
                const Buffer *readback = nullptr, const ResidualRows *residual = nullptr);

    // Renders into an image of its own and returns tightly packed BGRA rows, top first.
    std::vector<uint8_t> render_to_bytes(uint32_t width, uint32_t height, const FrameCounts &counts);
    // Bakes (drawing into a 1 × 1 scratch) and projects the rows; points per layer.
    std::array<std::vector<ResidualPoint>, 3> project_residual(const FrameCounts &counts, const ResidualRows &rows);
    // The field texture's texels (RGBA 16-bit floats as floats), after the frame in flight.
    std::vector<float> read_field();
    // The residue texture the next frame reads.
    std::vector<float> read_residue();

    // Waits for the frame in flight, if any.
    void wait_idle();
    std::optional<PassTimes> pass_times();

    uint32_t ping_pong() const { return ping_pong_; }

    // Whether the far and middle layers leave out their quads where the near layer's fills
    // lie twice (on unless turned off, to compare the picture with everything drawn); from
    // the next encode on.
    void cull_under_near(bool on);

    Buffer create_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags memory);
    void destroy(Buffer &b);
    Image create_image(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage);
    void destroy(Image &img);

private:
    void wait_for_frame();
    void release_frame_objects();
    void create_render_passes();
    void create_layouts_and_pipelines();
    void create_descriptor_sets();
    void write_bake_sets();
    void write_field_sets();
    void write_statics_sets();
    void create_statics_textures();
    void destroy_statics_textures();
    void ensure_sheet_points(size_t layer, VkDeviceSize segments);
    void ensure_sheet_indices(VkDeviceSize quads);
    void ensure_near_cover(VkDeviceSize columns);
    // With `cover`, also what the near layer covers; without, a cover of nothing.
    void record_sheet_points(VkCommandBuffer cmd, bool cover);
    Image create_bake_texture(uint32_t width, uint32_t height);
    VkFramebuffer framebuffer(VkRenderPass pass, VkImageView view, uint32_t width, uint32_t height);
    void one_time(const std::function<void(VkCommandBuffer)> &record);
    std::vector<float> read_half_texture(const Image &img);
    void bake_pass(VkCommandBuffer cmd, VkFramebuffer fb, uint32_t w, uint32_t h, VkPipeline pipeline,
                   shaders::Program program, VkDescriptorSet set);
    void record_residual(VkCommandBuffer cmd, const ResidualRows &rows);

    VulkanContext &ctx_;
    VkDevice device_;
    uint32_t ping_pong_ = 0;
    VkDeviceSize param_stride_;

    // Storage buffers, in binding order; the parameter blocks sit at `param_stride_` apart.
    Buffer params_, masses_, disturbances_, couplings_, strata_, plinths_;
    std::array<Buffer, 3> residual_, residual_read_;
    // Per-tile record masks of the field bake and the residue step, rebuilt every frame for the bake's size.
    Buffer bake_tiles_, residue_tiles_;
    // Per mass, the cosine and sine of its phase, for the bake's lobes; per disturbance,
    // its bulge's pulse this frame; per plinth, the plinths the keel pairs it with never.
    Buffer mass_turns_, disturbance_pulses_, keel_relations_;
    std::vector<uint32_t> tile_words_;
    // What the ground (mass count, field rectangle, the masses), the static part (the
    // ground, plinth count, the plinths) and the articulation (disturbance and plinth
    // counts, field rectangle, the disturbances and plinths) were baked from: each is
    // baked again only when that changes. The records are compared as their copies below.
    std::array<float, 5> ground_key_{};
    float statics_plinth_count_ = 0;
    std::array<float, 6> artic_key_{};
    bool ground_dirty_ = true, statics_dirty_ = true, artic_dirty_ = true;
    // What the tile masks are built from: the bake's parameter block and the records, as uploaded.
    std::array<float, param_vec4s * 4> bake_block_{}, residue_block_{};
    decltype(Packed::masses) masses_copy_{};
    decltype(Packed::disturbances) disturbances_copy_{};
    decltype(Packed::couplings) couplings_copy_{};
    decltype(Packed::plinths) plinths_copy_{};
    // Per layer: each grid segment's rowPoints, articulation and tint, read by the sheet's
    // vertices (2 vec4 per segment); the grid of the last upload; capacity in segments.
    std::array<Buffer, 3> sheet_points_;
    std::array<Grid, 3> sheet_grid_{};
    std::array<VkDeviceSize, 3> sheet_points_capacity_{};
    // Per column of the near layer's grid, the screen y from which two of its fills lie
    // (from "sheet-cover", read by the far and middle layers); the same for no columns,
    // read by the near layer.
    Buffer near_cover_, no_cover_;
    bool cull_under_near_ = true;
    // The sheet's indices: each quad's two triangles over its four distinct corners.
    Buffer sheet_indices_;
    VkDeviceSize sheet_index_quads_ = 0;

    Image residue_[2];
    Image field_;
    Image statics_, ground_, artic_;
    VkSampler sampler_ = VK_NULL_HANDLE;

    VkRenderPass sheet_pass_ = VK_NULL_HANDLE;
    VkRenderPass bake_pass_ = VK_NULL_HANDLE;
    VkRenderPass statics_pass_ = VK_NULL_HANDLE;
    VkFramebuffer residue_fb_[2] = {};
    VkFramebuffer field_fb_ = VK_NULL_HANDLE;
    VkFramebuffer statics_fb_ = VK_NULL_HANDLE, ground_fb_ = VK_NULL_HANDLE, artic_fb_ = VK_NULL_HANDLE;

    std::array<VkDescriptorSetLayout, shaders::programs.size()> set_layouts_{};
    std::array<VkPipelineLayout, shaders::programs.size()> pipeline_layouts_{};
    VkPipeline residue_pipeline_ = VK_NULL_HANDLE, field_pipeline_ = VK_NULL_HANDLE,
               sheet_pipeline_ = VK_NULL_HANDLE, cores_pipeline_ = VK_NULL_HANDLE,
               strata_pipeline_ = VK_NULL_HANDLE, residual_pipeline_ = VK_NULL_HANDLE,
               sheet_points_pipeline_ = VK_NULL_HANDLE, sheet_cover_pipeline_ = VK_NULL_HANDLE,
               statics_pipeline_ = VK_NULL_HANDLE,
               ground_pipeline_ = VK_NULL_HANDLE, artic_pipeline_ = VK_NULL_HANDLE;

    VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
    VkDescriptorSet residue_sets_[2] = {}, field_sets_[2] = {}, sheet_sets_[3] = {}, residual_sets_[3] = {},
                    sheet_points_sets_[3] = {};
    VkDescriptorSet cores_set_ = VK_NULL_HANDLE, strata_set_ = VK_NULL_HANDLE, statics_set_ = VK_NULL_HANDLE,
                    ground_set_ = VK_NULL_HANDLE, artic_set_ = VK_NULL_HANDLE, sheet_cover_set_ = VK_NULL_HANDLE;

    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer commands_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    VkQueryPool timestamps_ = VK_NULL_HANDLE;
    bool timestamps_written_ = false;
    bool in_flight_ = false;
    // Made for the host image of the frame in flight; destroyed once its fence signals.
    VkImageView frame_view_ = VK_NULL_HANDLE;
    VkFramebuffer frame_buffer_ = VK_NULL_HANDLE;
};

}  // namespace field
