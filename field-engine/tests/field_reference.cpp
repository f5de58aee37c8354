/*
 * Gives a CPU reference for the field programs, so GPU output can be compared against it.
 * `Records` reads packed float records (params, masses, disturbances, couplings, plinths), and its
 * reads return zero vectors when out of range. `residueStep` advances a two-channel residue
 * texture by `dt` taken from the params. `bakeField` then evaluates height, shift and articulation
 * at each texel centre over the world rectangle in `param(7)`, and it samples that residue as it
 * does. `residualPoint` reads a baked field back to place sheet rows and tints. The optional half
 * rounding copies the precision of 16-bit float storage between stages.
 */
#include "field_reference.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace field::reference {

namespace {

constexpr unsigned mass_capacity = 8;
constexpr unsigned disturbance_capacity = 64;
constexpr unsigned coupling_capacity = 8;
constexpr unsigned plinth_capacity = 16;

// Entry `i` starts at `i * per_entry` floats, and `part` picks a group of four floats within it. A
// null base or an index at or past `count` gives a zero vector, so callers can read past the live
// records without a check.
Vec4 read4(const float* base, std::size_t count, std::size_t per_entry, std::size_t i,
           std::size_t part) {
  if (base == nullptr || i >= count) return {};
  const float* p = base + i * per_entry + part * 4;
  return {p[0], p[1], p[2], p[3]};
}

Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 operator*(Vec2 a, float s) { return {a.x * s, a.y * s}; }
Vec2 operator/(Vec2 a, Vec2 b) { return {a.x / b.x, a.y / b.y}; }
float dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
float length(Vec2 a) { return std::sqrt(dot(a, a)); }

float sq(float x) { return x * x; }
float quad(float x) { return (x * x) * (x * x); }
// Any value whose magnitude is below 1e-6 becomes ±1e-6 and keeps its sign, with zero becoming
// +1e-6. This guards the divisions by radius and extent.
float nonZero(float v) { return std::fabs(v) < 1e-6f ? (v < 0.0f ? -1e-6f : 1e-6f) : v; }
Vec2 nonZero2(Vec2 v) { return {nonZero(v.x), nonZero(v.y)}; }

// uint() of a float count or index, as GLSL converts it (truncation; negatives as 0).
unsigned to_uint(float v) {
  // The negated test also sends NaN to 0.
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return 4294967295u;
  return static_cast<unsigned>(v);
}

// Counts come from the float params and are capped at the capacities. A count of 20 masses, for
// example, is read as 8.
unsigned massCount(const Records& r) { return std::min(to_uint(r.param(2).x), mass_capacity); }
unsigned disturbanceCount(const Records& r) { return std::min(to_uint(r.param(2).y), disturbance_capacity); }
unsigned couplingCount(const Records& r) { return std::min(to_uint(r.param(2).z), coupling_capacity); }
unsigned plinthCount(const Records& r) { return std::min(to_uint(r.param(5).w), plinth_capacity); }
// The index is capped at 7. When it is at or past the live mass count, `read4` gives zero, so the
// mass reads as sitting at the origin.
unsigned massIndex(float v) { return std::min(to_uint(v), mass_capacity - 1); }

Vec2 massPos(const Records& r, unsigned i) {
  Vec4 m = r.mass(i, 0);
  return {m.x, m.y};
}
Vec2 massExtent(const Records& r, unsigned i) {
  Vec4 m = r.mass(i, 0);
  return nonZero2({m.z, m.w});
}

struct CouplingFrame {
  Vec2 A, v;
  float u = 0, energy = 0;
};

// The coupling geometry all three programs share; false when the coupling is skipped.
bool couplingAt(const Records& r, unsigned i, Vec2 world, CouplingFrame& f) {
  Vec4 c = r.coupling(i);
  f.A = massPos(r, massIndex(c.x));
  Vec2 B = massPos(r, massIndex(c.y));
  f.v = B - f.A;
  float l2 = dot(f.v, f.v);
  if (l2 < 1.0f) return false;
  f.u = dot(world - f.A, f.v) / l2;
  if (f.u < -0.05f || f.u > 1.05f) return false;
  f.energy = c.z;
  return true;
}

}  // namespace

Vec4 Records::param(std::size_t vec4_index) const {
  // There is a single params record, so its count is 1 when the pointer is set and 0 when it is
  // null.
  return read4(params, params ? 1 : 0, params_floats, 0, vec4_index);
}
Vec4 Records::mass(std::size_t i, std::size_t part) const {
  return read4(masses, mass_count, mass_floats, i, part);
}
Vec4 Records::disturbance(std::size_t i, std::size_t part) const {
  return read4(disturbances, disturbance_count, disturbance_floats, i, part);
}
Vec4 Records::coupling(std::size_t i) const {
  return read4(couplings, coupling_count, coupling_floats, i, 0);
}
Vec4 Records::plinth(std::size_t i, std::size_t part) const {
  return read4(plinths, plinth_count, plinth_floats, i, part);
}

// --- half precision ---------------------------------------------------------

std::uint16_t float_to_half(float v) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t abs = bits & 0x7fffffffu;
  if (abs >= 0x7f800000u)  // inf or NaN
    return static_cast<std::uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0u));
  if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds past 65504
  if (abs < 0x38800000u) {
    // Subnormal half (or zero): value / 2^-24, rounded to nearest even.
    const float scaled = std::fabs(v) * 16777216.0f;
    const float rounded = std::nearbyint(scaled);
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(rounded));
  }
  std::uint32_t mant = abs & 0x7fffffu;
  // Re-biases the exponent from 127 to 15. The top 10 mantissa bits carry over, and the 13 bits
  // dropped below them decide the rounding.
  std::uint32_t exp = (abs >> 23) - 127 + 15;
  std::uint32_t half = (exp << 10) | (mant >> 13);
  const std::uint32_t rest = mant & 0x1fffu;
  // Ties round up only when the kept bits are odd. A carry out of the mantissa passes into the
  // exponent on its own, because the two fields are next to each other.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1fu;
  const std::uint32_t mant = h & 0x3ffu;
  // Exponent 0 is subnormal: the value is mantissa × 2^-24 with no implicit leading bit. Exponent
  // 31 is infinity or NaN.
  if (exp == 0) {
    const float m = std::ldexp(static_cast<float>(mant), -24);
    return sign ? -m : m;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mant << 13));
  return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (mant << 13));
}

float round_to_half(float v) { return half_to_float(float_to_half(v)); }

// --- textures -------------------------------------------------------------

Texture::Texture(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)),
      rgba_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4, 0.0f) {}

Texture Texture::from_half(const std::uint16_t* rgba, int width, int height) {
  Texture t(width, height);
  // Reads `width·height·4` halves from `rgba`.
  for (std::size_t i = 0; i < t.rgba_.size(); ++i) t.rgba_[i] = half_to_float(rgba[i]);
  return t;
}

Vec4 Texture::texel(int x, int y) const {
  if (width_ == 0 || height_ == 0) return {};
  // Coordinates are clamped to the edge, like clamp-to-edge addressing. Writes outside the texture
  // are dropped.
  x = std::clamp(x, 0, width_ - 1);
  y = std::clamp(y, 0, height_ - 1);
  const float* p = &rgba_[(static_cast<std::size_t>(y) * width_ + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void Texture::set_texel(int x, int y, Vec4 v) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  float* p = &rgba_[(static_cast<std::size_t>(y) * width_ + x) * 4];
  p[0] = v.x;
  p[1] = v.y;
  p[2] = v.z;
  p[3] = v.w;
}

Vec4 Texture::sample(float u, float v) const {
  // Bilinear filtering with texel centres at (i + 0.5)/width. At u = 0 on width 4, fx is −0.5, so
  // x0 is −1, clamped to 0, with weight 0.5. Both taps are texel 0, so the result is texel 0.
  const float fx = u * static_cast<float>(width_) - 0.5f;
  const float fy = v * static_cast<float>(height_) - 0.5f;
  const float x0f = std::floor(fx);
  const float y0f = std::floor(fy);
  const float ax = fx - x0f;
  const float ay = fy - y0f;
  const int x0 = static_cast<int>(x0f);
  const int y0 = static_cast<int>(y0f);
  const Vec4 a = texel(x0, y0), b = texel(x0 + 1, y0), c = texel(x0, y0 + 1), d = texel(x0 + 1, y0 + 1);
  auto mix = [](float p, float q, float s) { return p + (q - p) * s; };
  auto lerp4 = [&](Vec4 p, Vec4 q, float s) {
    return Vec4{mix(p.x, q.x, s), mix(p.y, q.y, s), mix(p.z, q.z, s), mix(p.w, q.w, s)};
  };
  return lerp4(lerp4(a, b, ax), lerp4(c, d, ax), ay);
}

// --- residue ----------------------------------------------------------------

Vec4 residueTexel(const Records& r, const Texture& prevTex, int tx, int ty) {
  const float u = texel_centre(tx, prevTex.width());
  const float v = texel_centre(ty, prevTex.height());
  const Vec4 prev = prevTex.texel(tx, ty);
  const float dt = r.param(2).w;
  const Vec4 fr = r.param(7);
  // The world position is linear between the corners (x0, y0) and (x1, y1) stored in `param(7)`.
  const Vec2 world = Vec2{fr.x, fr.y} + Vec2{(fr.z - fr.x) * u, (fr.w - fr.y) * v};

  float deposit = 0.0f;
  for (unsigned i = 0, n = disturbanceCount(r); i < n; ++i) {
    const Vec4 d0 = r.disturbance(i, 0);
    const float energy = r.disturbance(i, 1).w;
    if (energy <= 0.001f) continue;
    const float radius = nonZero(d0.z);
    // Distances are stretched by 1.5 in y, so a footprint reaches less far vertically than
    // horizontally. Disturbances with energy at or below 0.001, or farther than 2.4 radii, add
    // nothing.
    const float d = length({world.x - d0.x, (world.y - d0.y) * 1.5f});
    if (d > 2.4f * radius) continue;
    deposit += energy * std::exp(-sq(d / (1.7f * radius)));
  }

  float coupleDeposit = 0.0f;
  for (unsigned i = 0, n = couplingCount(r); i < n; ++i) {
    CouplingFrame f;
    if (!couplingAt(r, i, world, f)) continue;
    // `p` is the distance from the coupling line in units of 44. The envelope along the segment
    // peaks at its midpoint and falls steeply toward the ends.
    const float p = length(world - (f.A + f.v * f.u)) / 44.0f;
    coupleDeposit += f.energy * std::exp(-1.4f * (p * p)) * std::exp(-quad((f.u - 0.5f) / 0.5f));
  }

  const float DEPOSIT_RATE = 0.02f, DECAY_RATE = 0.05f;
  // This is an explicit Euler step. With no deposit, prev 1 and dt 1, the value goes to 0.95.
  // Under a constant deposit the value settles at 0.4 × deposit. Both channels are clamped to the
  // range 0 to 4, blue is always 0 and alpha is always 1.
  const float rr = prev.x + (deposit * DEPOSIT_RATE - prev.x * DECAY_RATE) * dt;
  const float gg = prev.y + (coupleDeposit * DEPOSIT_RATE * 1.5f - prev.y * DECAY_RATE) * dt;
  return {std::clamp(rr, 0.0f, 4.0f), std::clamp(gg, 0.0f, 4.0f), 0.0f, 1.0f};
}

Texture residueStep(const Records& r, const Texture& prev, bool to_half) {
  // The result goes into a new texture, so every texel is computed from the previous frame's
  // values only. Half rounding applies just to the red and green channels.
  Texture out(prev.width(), prev.height());
  for (int y = 0; y < prev.height(); ++y)
    for (int x = 0; x < prev.width(); ++x) {
      Vec4 v = residueTexel(r, prev, x, y);
      if (to_half) v = {round_to_half(v.x), round_to_half(v.y), v.z, v.w};
      out.set_texel(x, y, v);
    }
  return out;
}

// --- field bake -----------------------------------------------------------

Vec2 residueAt(const Texture& residue, Vec2 world) {
  // Residue covers the fixed rectangle 0..1160 × 0..812 in world units, not the frame in
  // `param(7)`. Points outside it read zero.
  const float u = world.x / 1160.0f, v = world.y / 812.0f;
  if (u < 0.0f || u > 1.0f || v < 0.0f || v > 1.0f) return {};
  const Vec4 s = residue.sample(u, v);
  return {s.x, s.y};
}

float heightAt(const Records& r, const Texture& residue, Vec2 world, float t) {
  const float x = world.x, y = world.y;

  // The base terrain is a fixed sum of sinusoids, so it does not depend on the records or on time.
  float h = 3.1f * std::sin(0.021f * x + 0.013f * y) * std::sin(0.017f * y - 0.008f * x) +
            1.7f * std::sin(0.045f * x - 0.031f * y) + 1.1f * std::sin(0.062f * y + 0.017f * x);

  for (unsigned i = 0, n = massCount(r); i < n; ++i) {
    // Each mass carves a hollow, with depth `shape.x`, and raises a rim near normalised radius
    // 1.02, with height `shape.y`. Its outline wobbles with angle by `lobe` and `phase`. Flooring
    // the wobble at 0.35 keeps the rim from collapsing to the centre.
    const Vec2 nn = (world - massPos(r, i)) / massExtent(r, i);
    const float rad = length(nn);
    const float theta = (nn.x == 0.0f && nn.y == 0.0f) ? 0.0f : std::atan2(nn.y, nn.x);
    const Vec4 shape = r.mass(i, 1);
    const float lobe = shape.w;
    const float phase = r.mass(i, 2).x;
    const float wobble = 1.0f + lobe * std::sin(3.0f * theta + phase) * 0.5f +
                         lobe * 0.3f * std::sin(5.0f * theta - phase);
    const float rr = rad / std::max(0.35f, wobble);
    h -= shape.x * std::exp(-1.05f * (rr * rr));
    h += shape.y * std::exp(-sq((rr - 1.02f) / 0.42f));
  }

  for (unsigned i = 0, n = disturbanceCount(r); i < n; ++i) {
    const Vec4 d0 = r.disturbance(i, 0), d1 = r.disturbance(i, 1), d2 = r.disturbance(i, 2);
    const float radius = nonZero(d0.z), amp = d0.w, freq = d1.x, phase = d1.y;
    const float artic = d2.x, shoulder = d2.y;
    // Skips disturbances with amplitude at or below 0.01 or farther than 4 radii. Each one adds
    // four parts: a central bump that pulses with time, a trough near 1.5 radii that widens as
    // `artic` falls, a ripple moving outward, and an optional shoulder ring.
    if (amp <= 0.01f) continue;
    const float rip = 0.15f + 0.85f * artic;
    const float d = length({x - d0.x, (y - d0.y) * 1.5f});
    if (d > 4.0f * radius) continue;
    h += amp * std::exp(-sq(d / radius)) * (0.78f + 0.22f * std::sin(t * freq + phase) * rip);
    h -= amp * 0.34f * (0.25f + 0.75f * artic) *
         std::exp(-sq((d - 1.5f * radius) / (radius * 0.62f * (1.0f + (1.0f - artic) * 1.4f))));
    h += amp * 0.16f * rip * std::exp(-d / (2.1f * radius)) *
         std::sin(0.13f * d - 2.6f * freq * t + phase);
    if (shoulder > 0.02f)
      h += amp * 0.11f * std::exp(-sq((d - radius * (0.72f + shoulder)) / (0.3f * radius)));
  }

  const unsigned pn = plinthCount(r);
  float level[16] = {};
  for (unsigned i = 0; i < pn; ++i) {
    const Vec4 p0 = r.plinth(i, 0), p1 = r.plinth(i, 1), p2 = r.plinth(i, 2);
    const float presence = p1.x;
    const Vec2 nn = (world - Vec2{p0.x, p0.y}) / nonZero2({p0.z, p0.w});
    const float r2 = dot(nn, nn);
    // The plateau is 1/(1 + r²^2.6), which is 0.5 at the extent edge (r² = 1). The floor on r²
    // keeps `pow` away from zero.
    const float plateau = 1.0f / (1.0f + std::pow(std::max(r2, 0.00001f), 2.6f));
    level[i] = plateau * presence;
    // Plinths with `p1.w` above 0.5 add only a ring at the edge. The others raise a plateau of 13
    // or 17 times their presence, chosen by `p2.y`, plus an optional lip near r = 0.78.
    if (p1.w > 0.5f) {
      h += 4.5f * presence * std::exp(-sq((std::sqrt(r2) - 1.0f) / 0.3f));
    } else {
      const float ph = (p2.y > 0.5f ? 13.0f : 17.0f) * presence;
      h += ph * plateau;
      if (p2.x > 0.02f) h += ph * 0.3f * p2.x * std::exp(-sq((std::sqrt(r2) - 0.78f) / 0.13f));
    }
  }

  // Each pair of overlapping plinths with levels of at least 0.02 lowers the height by 30 · o^1.5
  // · lo, where o = lo/hi. Two levels of 0.5 give o = 1 and a drop of 15. A pair is skipped when
  // either plinth's `p1.z` equals the other's index plus one.
  for (unsigned i = 0; i < pn; ++i)
    for (unsigned j = i + 1; j < pn; ++j) {
      const float li = level[i], lj = level[j];
      if (li < 0.02f || lj < 0.02f) continue;
      if (r.plinth(i, 1).z == static_cast<float>(j + 1) || r.plinth(j, 1).z == static_cast<float>(i + 1))
        continue;
      const float lo = std::min(li, lj);
      const float o = lo / std::max(li, lj);
      h -= 30.0f * o * std::sqrt(o) * lo;
    }

  // This adds the red residue channel scaled by 62 × 0.15 = 9.3, gated by `param(4).w`.
  if (r.param(4).w > 0.5f) h += 62.0f * 0.15f * residueAt(residue, world).x;

  const Vec2 resC = residueAt(residue, world);
  for (unsigned i = 0, n = couplingCount(r); i < n; ++i) {
    CouplingFrame f;
    if (!couplingAt(r, i, world, f)) continue;
    const float p = length(world - (f.A + f.v * f.u)) / 44.0f;
    const float env = std::exp(-(p * p)) * std::exp(-quad((f.u - 0.5f) / 0.56f));
    // Along each coupling a wave travels over time, with a trough on both sides near p = 1.5 and a
    // term built from the green residue channel.
    h += 34.0f * env * (0.5f + 0.5f * std::sin(13.0f * f.u - 4.6f * t)) * f.energy;
    h -= 14.0f * std::exp(-sq(std::fabs(p) - 1.5f)) * env * f.energy;
    h += 9.0f * resC.y * std::exp(-1.4f * (p * p)) * std::exp(-quad((f.u - 0.5f) / 0.5f));
  }
  return h;
}

float shiftAt(const Records& r, const Texture& residue, Vec2 world, float t) {
  float dy = 0.0f;
  // Masses shift points vertically in proportion to their offset `nn.y`, scaled by `mass(i, 1).z`.
  // Couplings pull points toward the y of their projection onto the coupling line, with the offset
  // measured in units of 62.
  for (unsigned i = 0, n = massCount(r); i < n; ++i) {
    const Vec2 nn = (world - massPos(r, i)) / massExtent(r, i);
    const float g = std::exp(-0.85f * dot(nn, nn));
    dy += r.mass(i, 1).z * nn.y * g * 1.6f;
  }
  const Vec2 res = residueAt(residue, world);
  for (unsigned i = 0, n = couplingCount(r); i < n; ++i) {
    CouplingFrame f;
    if (!couplingAt(r, i, world, f)) continue;
    const Vec2 proj = f.A + f.v * f.u;
    const float off = (world.y - proj.y) / 62.0f;
    const float env = std::exp(-(off * off)) * std::exp(-quad((f.u - 0.5f) / 0.55f));
    dy -= off * 62.0f * 0.42f * env * (0.7f + 0.3f * std::sin(2.4f * t - 6.0f * f.u)) * f.energy;
    dy -= off * 10.0f * env * res.y;
  }
  return dy;
}

float articAt(const Records& r, Vec2 world) {
  // This is a weighted mean of the `artic` values of disturbances and the `p1.y` values of
  // plinths, mixed with a prior of weight 0.35 and value 1. With no sources in range it gives
  // 0.35/0.35 = 1. The result is clamped to the range 0.1 to 1.
  float num = 0.0f, den = 0.35f;
  for (unsigned i = 0, n = disturbanceCount(r); i < n; ++i) {
    const Vec4 d0 = r.disturbance(i, 0);
    const float energy = r.disturbance(i, 1).w;
    const float artic = r.disturbance(i, 2).x;
    if (energy <= 0.001f) continue;
    const float radius = nonZero(d0.z);
    const float dx = (world.x - d0.x) / (2.0f * radius);
    const float dy = (world.y - d0.y) * 1.5f / (2.0f * radius);
    const float w = std::exp(-(dx * dx + dy * dy)) * energy;
    num += w * artic;
    den += w;
  }
  for (unsigned i = 0, n = plinthCount(r); i < n; ++i) {
    const Vec4 p0 = r.plinth(i, 0), p1 = r.plinth(i, 1);
    const float presence = p1.x;
    if (presence <= 0.01f) continue;
    const Vec2 e = nonZero2({p0.z, p0.w});
    const float dx = (world.x - p0.x) / (1.3f * e.x);
    const float dy = (world.y - p0.y) / (1.3f * e.y);
    const float w = std::exp(-(dx * dx + dy * dy)) * presence * 0.8f;
    num += w * p1.y;
    den += w;
  }
  return std::clamp((num + 0.35f) / den, 0.1f, 1.0f);
}

Vec4 bakeAt(const Records& r, const Texture& residue, float u, float v) {
  const Vec4 fr = r.param(7);
  const Vec2 world = Vec2{fr.x, fr.y} + Vec2{(fr.z - fr.x) * u, (fr.w - fr.y) * v};
  const float t = r.param(1).w;
  // Channels are x height, y vertical shift, z articulation and w constant 1. The time comes from
  // `param(1).w`.
  return {heightAt(r, residue, world, t), shiftAt(r, residue, world, t), articAt(r, world), 1.0f};
}

Texture bakeField(const Records& r, const Texture& residue, int width, int height, bool to_half) {
  Texture out(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      Vec4 v = bakeAt(r, residue, texel_centre(x, width), texel_centre(y, height));
      // Half rounding leaves alpha alone.
      if (to_half) v = {round_to_half(v.x), round_to_half(v.y), round_to_half(v.z), v.w};
      out.set_texel(x, y, v);
    }
  return out;
}

// --- sheet geometry ---------------------------------------------------------

Vec4 fieldSample(const Records& r, const Texture& field, Vec2 world) {
  const Vec4 fr = r.param(7);
  // The uv is clamped, so points outside the frame read the edge of the field.
  const float u = std::clamp((world.x - fr.x) / (fr.z - fr.x), 0.0f, 1.0f);
  const float v = std::clamp((world.y - fr.y) / (fr.w - fr.y), 0.0f, 1.0f);
  return field.sample(u, v);
}

Vec3 tintMix(const Records& r, Vec2 world) {
  // Starts from the base colour (226, 223, 215) with weight 1. Each mass's colour from `mass(i,
  // 2)` is blended in with a weight of at most 0.85 that falls off over 1.5 extents. The result is
  // scaled to the range 0 to 1.
  Vec3 acc{226.0f, 223.0f, 215.0f};
  float w = 1.0f;
  for (unsigned i = 0, n = massCount(r); i < n; ++i) {
    const Vec2 e = massExtent(r, i);
    const Vec2 nn = (world - massPos(r, i)) / Vec2{1.5f * e.x, 1.5f * e.y};
    const float kappa = std::exp(-dot(nn, nn)) * 0.85f;
    const Vec4 m2 = r.mass(i, 2);
    acc.x += m2.y * kappa;
    acc.y += m2.z * kappa;
    acc.z += m2.w * kappa;
    w += kappa;
  }
  return {acc.x / w / 255.0f, acc.y / w / 255.0f, acc.z / w / 255.0f};
}

LayerGeometry layerGeometry(const Records& r) {
  const float k = r.param(1).z;
  const Vec4 layer = r.param(3), layer2 = r.param(4);
  LayerGeometry g;
  // Spacings in screen units are divided by the scale `k` to give world units. Above k = 1 the
  // amplitude is also scaled by 1.6/k, so at k = 2 it becomes 0.8 × `layer.z`.
  g.stepW = layer.y / k;
  g.rowsW = layer.x / k;
  g.dzW = layer2.y / k;
  g.ampF = layer.z * (k > 1.0f ? 1.6f / k : 1.0f);
  return g;
}

float rowBaseline(const Records& r, unsigned row, const LayerGeometry& g) {
  // Row 0 sits 0.6 row spacings above `param(0).y`.
  return r.param(0).y - 0.6f * g.rowsW + static_cast<float>(row) * g.rowsW;
}

float rowPoint(const Records& r, const Texture& field, float x, float by, float dzW, float ampF) {
  const float wy = by + dzW;
  // First reads the shift at the offset row. It then reads the height where that shift lands and
  // returns the displaced y relative to `param(0).y`, times the scale.
  const float sh = fieldSample(r, field, {x, wy}).y;
  const float yy = wy + sh * ampF;
  const float hv = fieldSample(r, field, {x, yy}).x * ampF;
  const float worldY = by - hv + sh * 0.55f * ampF;
  return (worldY - r.param(0).y) * r.param(1).z;
}

unsigned sampledRows(const Records& r) {
  // Only every other row is sampled, capped at 256. For example, 5 rows gives (5 + 1)/2 = 3.
  return std::min((to_uint(r.param(5).y) + 1u) / 2u, 256u);
}

ResidualPoint residualPoint(const Records& r, const Texture& field, unsigned column,
                            unsigned sampled_row) {
  const LayerGeometry g = layerGeometry(r);
  const float by = rowBaseline(r, sampled_row * 2u, g);
  const Vec4 rect = r.param(0), view = r.param(1), layer2 = r.param(4);
  // Columns 0 to 47 spread across the view width. Each is mapped back to world x through the
  // offset `layer2.z` and the scale.
  const float screenX = static_cast<float>(column) / 47.0f * view.x;
  const float wx = rect.x + (screenX - layer2.z) / view.z;
  ResidualPoint p;
  p.y = rowPoint(r, field, wx, by, g.dzW, g.ampF);
  p.articulation = fieldSample(r, field, {wx, by}).z;
  const Vec3 tint = tintMix(r, {wx, by});
  auto channel = [](float c) {
    return static_cast<std::uint32_t>(std::nearbyint(std::clamp(c, 0.0f, 1.0f) * 255.0f));
  };
  // Red goes in the low byte, then green, then blue, and the top byte stays zero.
  p.tint = channel(tint.x) | (channel(tint.y) << 8) | (channel(tint.z) << 16);
  return p;
}

}  // namespace field::reference
