// CPU reference of the FIELD programs, written straight from the formulas, for
// comparing GPU readbacks: the residue step, the bake (heightAt, shiftAt, articAt)
// and the sheet's row geometry (rowPoint) as the residual projection samples it.
//
// It mirrors the GLSL texts in shaders.cpp term by term and in single precision,
// including their guards (extents and radii of magnitude below 1e-6 read as ±1e-6,
// loop counts capped at the record capacities, atan at the origin taken as 0).
// Textures are RGBA floats sampled like the engine's linear, edge-clamped sampler;
// results written into a "16-bit" texture are rounded to half precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace field::reference {

struct Vec2 {
  float x = 0, y = 0;
};
struct Vec3 {
  float x = 0, y = 0, z = 0;
};
struct Vec4 {
  float x = 0, y = 0, z = 0, w = 0;
};

inline constexpr std::size_t params_floats = 36;  // one parameter block: 9 vec4
inline constexpr std::size_t mass_floats = 12;
inline constexpr std::size_t disturbance_floats = 12;
inline constexpr std::size_t coupling_floats = 4;
inline constexpr std::size_t plinth_floats = 12;

// The packed record arrays one program invocation sees. Each array holds `*_count`
// entries laid out as the packer writes them; entries past a count read as zero,
// like the zeroed tails of the GPU buffers. The loops themselves run over the
// counts in the parameter block, as the shaders do.
struct Records {
  const float* params = nullptr;  // 36 floats (rect, view, counts, layer, layer2, grid, fill, fieldRect, sheet)
  const float* masses = nullptr;
  std::size_t mass_count = 0;
  const float* disturbances = nullptr;
  std::size_t disturbance_count = 0;
  const float* couplings = nullptr;
  std::size_t coupling_count = 0;
  const float* plinths = nullptr;
  std::size_t plinth_count = 0;

  Vec4 param(std::size_t vec4_index) const;  // 0 rect … 8 sheet
  Vec4 mass(std::size_t i, std::size_t part) const;
  Vec4 disturbance(std::size_t i, std::size_t part) const;
  Vec4 coupling(std::size_t i) const;
  Vec4 plinth(std::size_t i, std::size_t part) const;
};

// Half-precision conversions (round to nearest even, overflow to infinity).
std::uint16_t float_to_half(float v);
float half_to_float(std::uint16_t h);
float round_to_half(float v);

// An RGBA float texture, row-major, top row first.
class Texture {
 public:
  Texture() = default;
  Texture(int width, int height);  // all zero
  // From a readback of an R16G16B16A16_SFLOAT texture (4 halves per texel, tight rows).
  static Texture from_half(const std::uint16_t* rgba, int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  Vec4 texel(int x, int y) const;
  void set_texel(int x, int y, Vec4 v);
  // Linear filtering with edges clamped, at level 0.
  Vec4 sample(float u, float v) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<float> rgba_;
};

// Texture coordinate of a texel's centre.
inline float texel_centre(int i, int size) { return (static_cast<float>(i) + 0.5f) / static_cast<float>(size); }

// --- residue ("residue" program, block 0) ---------------------------------
// One step at one texel: prev is the residue texture being read.
Vec4 residueTexel(const Records& block0, const Texture& prev, int x, int y);
// One whole step (every texel), rounded to half precision when `to_half`.
Texture residueStep(const Records& block0, const Texture& prev, bool to_half = true);

// --- field bake ("field" program, block 1) --------------------------------
Vec2 residueAt(const Texture& residue, Vec2 world);
float heightAt(const Records& block1, const Texture& residue, Vec2 world, float t);
float shiftAt(const Records& block1, const Texture& residue, Vec2 world, float t);
float articAt(const Records& block1, Vec2 world);
// The bake at texture coordinate uv: (height, shift, articulation, 1), unrounded.
Vec4 bakeAt(const Records& block1, const Texture& residue, float u, float v);
// The whole field texture, rounded to half precision when `to_half`.
Texture bakeField(const Records& block1, const Texture& residue, int width, int height,
                  bool to_half = true);

// --- sheet geometry (sampling prelude, layer blocks 2 to 4) ---------------
struct LayerGeometry {
  float stepW = 0, rowsW = 0, dzW = 0, ampF = 0;
};
Vec4 fieldSample(const Records& layer, const Texture& field, Vec2 world);
Vec3 tintMix(const Records& layer, Vec2 world);
LayerGeometry layerGeometry(const Records& layer);
float rowBaseline(const Records& layer, unsigned row, const LayerGeometry& g);
float rowPoint(const Records& layer, const Texture& field, float x, float by, float dzW, float ampF);

// --- residual projection ("field-residual" program) -----------------------
struct ResidualPoint {
  float y = 0;             // screen y of the sheet
  float articulation = 0;  // the field's local articulation at the row's baseline
  std::uint32_t tint = 0;  // red | green << 8 | blue << 16
};
unsigned sampledRows(const Records& layer);  // ⌈rows / 2⌉, at most 256
ResidualPoint residualPoint(const Records& layer, const Texture& field, unsigned column,
                            unsigned sampled_row);

}  // namespace field::reference
