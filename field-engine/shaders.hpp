// The FIELD's GPU programs: GLSL 4.50 texts and their compilation to SPIR-V.
//
// Each program is assembled from pieces joined by blank lines, after a leading
// `#version 450` line:
//
//   "residue"        fullscreen_vs, shared_prelude, residue_text
//   "field"          fullscreen_vs, shared_prelude, field_text, field_main_text
//   "sheet"          shared_prelude, sampling_prelude, sheet_text
//   "cores"          shared_prelude, cores_text
//   "strata"         shared_prelude, strata_text
//   "field-residual" shared_prelude, sampling_prelude, field_residual_text
//   "sheet-points"   shared_prelude, sampling_prelude, sheet_points_text
//   "sheet-cover"    shared_prelude, sheet_cover_text
//   "field-statics"  fullscreen_vs, shared_prelude, field_text, field_statics_main_text
//   "field-ground"   fullscreen_vs, shared_prelude, field_text, field_ground_main_text
//
// The same assembled text compiles once per stage. `compile` defines one stage
// macro (VGPU_STAGE_VERTEX, VGPU_STAGE_FRAGMENT or VGPU_STAGE_COMPUTE); each
// stage's `main` (SPIR-V entry point "main") calls the program's named function:
// `vgpu_fullscreen_vs`, `vs_main`, `fs_main` or `cs_main`.
//
// Conventions the Vulkan side relies on:
// - Descriptor set 0 only. Records are std430 storage buffers of vec4; the
//   parameter block is a storage buffer too. The field bake alone reads the record
//   arrays as std140 uniform blocks of vec4 (the same layout) over the same buffers. Textures and the sampler are
//   separate descriptors (VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE + VK_DESCRIPTOR_TYPE_SAMPLER),
//   never combined. `programs` below lists, per program, every binding and its kind;
//   a layout built from it (all bindings visible to all of the program's stages)
//   is valid for every stage of that program.
// - Clip positions are written y-up; every pass is meant to use a negative-height
//   viewport, so the full-screen triangle's uv (0, 0) is the target's top-left.
// - No vertex buffers. The cores and strata vertex stages take
//   vertex = gl_VertexIndex % 6 and instance = gl_InstanceIndex + gl_VertexIndex / 6,
//   so a draw of (6, N instances) and a single draw of (6 N vertices, 1 instance)
//   produce the same primitives. The sheet is drawn indexed: gl_VertexIndex is
//   4 × quad + corner, corners 0, 1, 2, 3 being the quad's vertices 0, 1, 2 and 5,
//   and the indices of quad q are 4q, 4q + 1, 4q + 2, 4q, 4q + 2, 4q + 3.
// - "field-residual" runs 8 × 8 workgroups and writes 48 points per sampled row
//   into binding 6 as uvec4 (the same 16 bytes per point as vec4 (y, articulation,
//   tint bits, 0)); writing integers keeps the packed tint's bits exact, since that
//   bit pattern is a denormal float a driver might flush.
// - Extents and disturbance radii of magnitude below 1e-6 are read as ±1e-6, so a
//   zero-sized entity contributes nothing instead of writing NaN into the bake
//   (a NaN there blanks the whole sheet, and one in the residue never decays).
//   Loop counts taken from the parameter block are capped at the record arrays'
//   capacities, and record indices read from records at the last entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace field::shaders {

enum class Program {
  residue, field, sheet, cores, strata, field_residual, sheet_points, field_statics, field_ground, field_artic,
  sheet_cover
};
enum class Stage { vertex, fragment, compute };

enum class BindingKind {
  storage_buffer,          // read only (VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)
  storage_buffer_written,  // read-write (VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)
  sampled_texture,         // VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE (texture2D)
  sampler,                 // VK_DESCRIPTOR_TYPE_SAMPLER
  uniform_buffer,          // VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER (std140 block)
};

struct Binding {
  std::uint32_t number;
  BindingKind kind;
  std::string_view name;  // the variable's name in the GLSL text
};

struct ProgramInfo {
  Program program;
  std::string_view label;
  std::array<Stage, 2> stage_array;
  std::size_t stage_count;
  std::array<Binding, 10> binding_array;
  std::size_t binding_count;

  constexpr std::span<const Stage> stages() const { return {stage_array.data(), stage_count}; }
  constexpr std::span<const Binding> bindings() const { return {binding_array.data(), binding_count}; }
};

namespace detail {
constexpr Binding params{0, BindingKind::storage_buffer, "P"};
constexpr Binding masses{1, BindingKind::storage_buffer, "massData"};
constexpr Binding disturbances{2, BindingKind::storage_buffer, "distData"};
constexpr Binding couplings{3, BindingKind::storage_buffer, "coupData"};
constexpr Binding none{0, BindingKind::storage_buffer, ""};
}  // namespace detail

// Per program: label, stages, bindings (set 0). Indexed by Program's value.
//   residue:        0 P (block 0), 1 masses, 2 disturbances, 3 couplings,
//                   4 residueTex (residue texture read), 5 linearSamp,
//                   6 residueTiles (per-tile record masks, see pack_residue_tiles)
//   field:          0 P (block 1), 4 residueTex (residue texture just written),
//                   5 linearSamp, 7 bakeTiles (per-tile record masks, see
//                   pack_bake_tiles), 8 bakeMassData, 9 bakeDistData and
//                   10 bakeCoupData (uniform blocks over the masses', disturbances' and
//                   couplings' buffers), 12 staticsTex (the static part, from
//                   "field-statics", read texel for texel), 16 articTex (the
//                   articulation, from "field-artic", the same way), 15 bakeDistPulse
//                   (uniform: per disturbance, sin(t × frequency + phase) for the frame)
//   field-statics:  0 P (block 1), 5 linearSamp, 7 bakeTiles, as the field's;
//                   6 plinthData (uniform, the plinths); 13 groundTex (the ground, from
//                   "field-ground", read texel for texel), 14 keelRelated (uniform: per
//                   plinth, the mask of its parent and children, see keel_relations)
//   field-ground:   0 P (block 1), 8 bakeMassData as the field's, 11 bakeMassTurns
//                   (uniform: per mass, the cosine and sine of its phase)
//   field-artic:    0 P (block 1), 6 plinthData as field-statics', 7 bakeTiles and
//                   9 bakeDistData as the field's
//   sheet:          0 P (block 2, 3 or 4), 6 sheetPoints (that layer's, from "sheet-points"),
//                   9 nearCover (from "sheet-cover" for the far and middle layers; for the
//                   near layer a grid of no columns)
//   cores:          0 P (block 2), 2 disturbances
//   strata:         0 P (block 2), 1 masses, 4 strataData
//   field-residual: 0 P (block 2, 3 or 4), 7 tintMassData (uniform, the masses), 4 fieldTex, 5 fieldSamp,
//                   6 residualPoints (written)
//   sheet-points:   0 P (block 2, 3 or 4), 7 tintMassData (uniform, the masses), 4 fieldTex, 5 fieldSamp,
//                   6 sheetPoints (written: 2 vec4 per segment of the layer's grid)
//   sheet-cover:    0 P (block 4), 6 sheetPoints (the near layer's), 9 nearCover (written:
//                   a vec4 grid, then a float per column of the near layer's grid)
inline constexpr std::array<ProgramInfo, 11> programs{{
    {Program::residue, "residue", {Stage::vertex, Stage::fragment}, 2,
     {detail::params, detail::masses, detail::disturbances, detail::couplings,
      Binding{4, BindingKind::sampled_texture, "residueTex"},
      Binding{5, BindingKind::sampler, "linearSamp"},
      Binding{6, BindingKind::storage_buffer, "residueTiles"}, detail::none},
     7},
    {Program::field, "field", {Stage::vertex, Stage::fragment}, 2,
     {detail::params, Binding{4, BindingKind::sampled_texture, "residueTex"},
      Binding{5, BindingKind::sampler, "linearSamp"},
      Binding{7, BindingKind::storage_buffer, "bakeTiles"},
      Binding{8, BindingKind::uniform_buffer, "bakeMassData"},
      Binding{9, BindingKind::uniform_buffer, "bakeDistData"},
      Binding{10, BindingKind::uniform_buffer, "bakeCoupData"},
      Binding{12, BindingKind::sampled_texture, "staticsTex"},
      Binding{16, BindingKind::sampled_texture, "articTex"},
      Binding{15, BindingKind::uniform_buffer, "bakeDistPulse"}},
     10},
    {Program::sheet, "sheet", {Stage::vertex, Stage::fragment}, 2,
     {detail::params, Binding{6, BindingKind::storage_buffer, "sheetPoints"},
      Binding{9, BindingKind::storage_buffer, "nearCover"}, detail::none, detail::none, detail::none,
      detail::none, detail::none},
     3},
    {Program::cores, "cores", {Stage::vertex, Stage::fragment}, 2,
     {detail::params, detail::disturbances, detail::none, detail::none, detail::none,
      detail::none, detail::none, detail::none},
     2},
    {Program::strata, "strata", {Stage::vertex, Stage::fragment}, 2,
     {detail::params, detail::masses, Binding{4, BindingKind::storage_buffer, "strataData"},
      detail::none, detail::none, detail::none, detail::none, detail::none},
     3},
    {Program::field_residual, "field-residual", {Stage::compute, Stage::compute}, 1,
     {detail::params, Binding{7, BindingKind::uniform_buffer, "tintMassData"},
      Binding{4, BindingKind::sampled_texture, "fieldTex"},
      Binding{5, BindingKind::sampler, "fieldSamp"},
      Binding{6, BindingKind::storage_buffer_written, "residualPoints"}, detail::none,
      detail::none, detail::none},
     5},
    {Program::sheet_points, "sheet-points", {Stage::compute, Stage::compute}, 1,
     {detail::params, Binding{7, BindingKind::uniform_buffer, "tintMassData"},
      Binding{4, BindingKind::sampled_texture, "fieldTex"},
      Binding{5, BindingKind::sampler, "fieldSamp"},
      Binding{6, BindingKind::storage_buffer_written, "sheetPoints"}, detail::none,
      detail::none, detail::none},
     5},
    {Program::field_statics, "field-statics", {Stage::vertex, Stage::fragment}, 2,
     {detail::params, Binding{5, BindingKind::sampler, "linearSamp"},
      Binding{6, BindingKind::uniform_buffer, "plinthData"},
      Binding{7, BindingKind::storage_buffer, "bakeTiles"},
      Binding{13, BindingKind::sampled_texture, "groundTex"},
      Binding{14, BindingKind::uniform_buffer, "keelRelated"}},
     6},
    {Program::field_ground, "field-ground", {Stage::vertex, Stage::fragment}, 2,
     {detail::params, Binding{8, BindingKind::uniform_buffer, "bakeMassData"},
      Binding{11, BindingKind::uniform_buffer, "bakeMassTurns"}},
     3},
    {Program::field_artic, "field-artic", {Stage::vertex, Stage::fragment}, 2,
     {detail::params, Binding{6, BindingKind::uniform_buffer, "plinthData"},
      Binding{7, BindingKind::storage_buffer, "bakeTiles"},
      Binding{9, BindingKind::uniform_buffer, "bakeDistData"}},
     4},
    {Program::sheet_cover, "sheet-cover", {Stage::compute, Stage::compute}, 1,
     {detail::params, Binding{6, BindingKind::storage_buffer, "sheetPoints"},
      Binding{9, BindingKind::storage_buffer_written, "nearCover"}},
     3},
}};

constexpr const ProgramInfo& info(Program p) { return programs[static_cast<std::size_t>(p)]; }

// Workgroup size of "field-residual" and its output geometry.
inline constexpr std::uint32_t residual_workgroup = 8;
inline constexpr std::uint32_t residual_columns = 48;
inline constexpr std::uint32_t residual_row_stride = 2;
inline constexpr std::uint32_t residual_max_rows = 256;

// The pieces, one per program part.
extern const std::string_view shared_prelude;
extern const std::string_view sampling_prelude;
extern const std::string_view fullscreen_vs;
extern const std::string_view residue_text;
extern const std::string_view field_text;
extern const std::string_view field_main_text;
extern const std::string_view field_statics_main_text;
extern const std::string_view field_ground_main_text;
extern const std::string_view field_artic_main_text;
extern const std::string_view sheet_text;
extern const std::string_view cores_text;
extern const std::string_view strata_text;
extern const std::string_view field_residual_text;
extern const std::string_view sheet_points_text;
extern const std::string_view sheet_cover_text;

// The macro `compile` defines for a stage.
std::string_view stage_macro(Stage stage);

// The function the stage's `main` calls ("vgpu_fullscreen_vs", "vs_main", "fs_main",
// "cs_main"); empty when the program has no such stage.
std::string_view entry_function(Program program, Stage stage);

// The program's full text: "#version 450", then its pieces joined by blank lines.
std::string assemble(Program program);

// SPIR-V 1.0 words for Vulkan 1.2, optimised, entry point "main". Throws
// std::runtime_error with the compiler's message when compilation fails or the
// program has no such stage.
std::vector<std::uint32_t> compile(Program program, Stage stage);

// The same for any GLSL text (`name` labels the compiler's messages).
std::vector<std::uint32_t> compile_source(std::string_view source, Stage stage,
                                          std::string_view name);

}  // namespace field::shaders
