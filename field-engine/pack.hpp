#pragma once
// CPU copies of the GPU records: little-endian 32-bit floats in vec4s, fixed capacities.
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "landscape.hpp"
#include "runtime.hpp"

namespace field {

inline constexpr size_t param_blocks = 5, param_vec4s = 9;
inline constexpr size_t max_masses = 8, mass_vec4s = 3;
inline constexpr size_t max_disturbances = 64, disturbance_vec4s = 3;
inline constexpr size_t max_couplings = 8, coupling_vec4s = 1;
inline constexpr size_t max_plinths = 16, plinth_vec4s = 3;
inline constexpr size_t max_strata = 512, stratum_vec4s = 1;

// Parameter blocks: 0 residue, 1 field bake, 2 far, 3 middle, 4 near.
enum Block : size_t { block_residue = 0, block_field = 1, block_far = 2, block_middle = 3, block_near = 4 };

// vec4 slots inside one parameter block.
enum ParamSlot : size_t {
    slot_rect = 0, slot_view, slot_counts, slot_layer, slot_layer2, slot_grid, slot_fill, slot_field_rect, slot_sheet
};

struct SheetLayer {
    double fill_r, fill_g, fill_b, fill_alpha;
    double row_spacing, step, amplitude, line_alpha, line_width, dz, parallax_x, fill_reach;
};

// Far, middle, near.
inline constexpr std::array<SheetLayer, 3> sheet_layers{{
    {5, 6, 8, 0.9, 22, 11, 0.5, 0.4, 0.75, -190, 44, 3},
    {5, 6, 8, 0.94, 14, 9, 0.74, 0.72, 0.9, -92, 18, 2},
    {4, 5, 7, 0.965, 9, 7.5, 1.0, 1.0, 1.0, 0, 0, 2},
}};

struct VisibleRect {
    double x0, y0, x1, y1;
};

struct Grid {
    uint32_t columns, rows;
};

// Scale, visible rectangle and sheet grid of a camera; shared by the packer and the instance counts.
double view_scale(double width, double zoom);
VisibleRect visible_rect(double zoom, double cx, double cy, double width, double height);
Grid sheet_grid(const SheetLayer &layer, double scale, const VisibleRect &rect);

struct Packed {
    std::array<float, param_blocks * param_vec4s * 4> params{};
    std::array<float, max_masses * mass_vec4s * 4> masses{};
    std::array<float, max_disturbances * disturbance_vec4s * 4> disturbances{};
    std::array<float, max_couplings * coupling_vec4s * 4> couplings{};
    std::array<float, max_plinths * plinth_vec4s * 4> plinths{};
    std::array<float, max_strata * stratum_vec4s * 4> strata{};

    uint32_t mass_count = 0, disturbance_count = 0, coupling_count = 0, strata_count = 0, plinth_count = 0;
    std::unordered_map<std::string, uint32_t> mass_index;

    void pack_statics(const Landscape &doc);
    void pack_disturbances(const Landscape &doc, const Runtime &runtime);
    void pack_plinths(const Runtime &runtime);
    void pack_params(double zoom, double cx, double cy, double width, double height, double clock, double dt);

    // One parameter vec4, for tests and the residual export.
    const float *param(size_t block, ParamSlot slot) const { return &params[(block * param_vec4s + slot) * 4]; }
};

float status_index(Status s);

// Per-tile record masks for the field bake (read by the "field" program as `bakeTiles`).
// The bake is cut into tiles of bake_tile × bake_tile texels; each tile marks, one bit
// per record index, the records that can reach it: disturbances within 4 radii
// (height; beyond, the formulas add nothing), disturbances and plinths whose
// articulation weight there can change the blend, couplings whose span and
// distance leave anything, plinths whose plateau level can reach the keel's
// 0.02 there, and plinths whose rim (empty) or bench can show there. What is left
// off adds nothing, or in all less than 2^-16 to height and shift and 2^-20 to
// articulation (far beneath the 16-bit texture's precision). Words:
// [0] tile size, [1] tiles across, [2] tiles down, [3] 0; at 4 + 8 × (ty × across + tx)
// (so each tile is two aligned uvec4): the height disturbances (bits 0–31, 32–63), the
// articulation disturbances (likewise), couplings (bits 0–7) | keel plinths << 16,
// articulation plinths | ring plinths << 16, 0, 0. Masks rather than index lists: the
// shader then reads no storage word inside its loops, each of which costs a walk over
// the lanes on a CPU rasteriser.
inline constexpr uint32_t bake_tile = 16;

// The most words a bake of width × height texels can need.
size_t bake_tile_words(uint32_t width, uint32_t height);

// The same for the residue step (read as `residueTiles`): per tile, masks of the
// disturbances within 2.4 radii and the couplings whose span and distance leave a
// deposit. Words: [0] tile size, [1] tiles across, [2] tiles down, [3] 0; at 4 + 4 × tile
// (one uvec4): disturbances (bits 0–31, 32–63), couplings (bits 0–7), 0.
size_t residue_tile_words(uint32_t width, uint32_t height);
void pack_residue_tiles(const float *block, const float *masses, const float *disturbances, const float *couplings,
                        uint32_t width, uint32_t height, std::vector<uint32_t> &words);

// Per plinth (of the first `count`), the mask of the plinths the keel leaves out beside
// it: its parent and its children (a record's parent is read as index + 1, as the
// shader read it).
std::array<uint32_t, max_plinths> keel_relations(const float *plinths, uint32_t count);

// From the field bake's parameter block and the record arrays as packed.
void pack_bake_tiles(const float *block, const float *masses, const float *disturbances, const float *couplings,
                     const float *plinths, uint32_t width, uint32_t height, std::vector<uint32_t> &words);

}  // namespace field
