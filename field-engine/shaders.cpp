/*
 * Keeps the GLSL of every GPU program as text pieces and compiles a program's stage to SPIR-V
 * through shaderc. A program's source is a version line followed by its pieces in order: the
 * shared prelude first, then the sampling prelude for programs that read the baked field, then the
 * program's own text. Each stage's code sits behind a VGPU_STAGE_* macro, so one assembled text is
 * compiled once per stage with that macro defined. The field bake is split across field-ground,
 * field-statics, field-artic and field, and each reads back what the earlier ones baked.
 */
#include "shaders.hpp"

#include <shaderc/shaderc.hpp>

#include <stdexcept>

namespace field::shaders {

// ---------------------------------------------------------------------------
// Shared prelude: the parameter block, the record arrays and small helpers.
// Squares and fourth powers go through multiplication: pow() of a negative base
// is NaN, and one NaN in the bake blanks the whole sheet.
const std::string_view shared_prelude = R"glsl(// shared prelude
struct Params {
  vec4 rect;
  vec4 view;
  vec4 counts;
  vec4 layer;
  vec4 layer2;
  vec4 grid;
  vec4 fill;
  vec4 fieldRect;
  vec4 sheet;
};

layout(std430, set = 0, binding = 0) readonly buffer ParamsBlock { Params P; };
layout(std430, set = 0, binding = 1) readonly buffer MassRecords { vec4 massData[]; };
layout(std430, set = 0, binding = 2) readonly buffer DisturbanceRecords { vec4 distData[]; };
layout(std430, set = 0, binding = 3) readonly buffer CouplingRecords { vec4 coupData[]; };

const uint MASS_CAPACITY = 8u;
const uint DISTURBANCE_CAPACITY = 64u;
const uint COUPLING_CAPACITY = 8u;
const uint PLINTH_CAPACITY = 16u;

float sq(float x) { return x * x; }
float quad(float x) { return (x * x) * (x * x); }

// A divisor that is never zero: a zero-sized entity then contributes nothing.
float nonZero(float v) { return abs(v) < 1e-6 ? (v < 0.0 ? -1e-6 : 1e-6) : v; }
vec2 nonZero2(vec2 v) { return vec2(nonZero(v.x), nonZero(v.y)); }

// Takes the lowest set bit out of bits and returns its index.
uint nextBit(inout uint bits) {
  uint i = uint(findLSB(bits));
  bits &= bits - 1u;
  return i;
}

// The same over a 64-bit mask (low word first). The 64 disturbances are walked in one
// loop: on a CPU rasteriser a loop runs its body at least once for every lane, even
// when no lane has an iteration to do, so a second, mostly empty loop costs a record.
uint nextBit64(inout uvec2 bits) {
  if (bits.x != 0u) return nextBit(bits.x);
  return 32u + nextBit(bits.y);
}

uint massCount() { return min(uint(P.counts.x), MASS_CAPACITY); }
uint disturbanceCount() { return min(uint(P.counts.y), DISTURBANCE_CAPACITY); }
uint couplingCount() { return min(uint(P.counts.z), COUPLING_CAPACITY); }
uint massIndex(float v) { return min(uint(v), MASS_CAPACITY - 1u); }

vec2 massPos(uint i) { return massData[i * 3u].xy; }
vec2 massExtent(uint i) { return nonZero2(massData[i * 3u].zw); }
vec4 massShape(uint i) { return massData[i * 3u + 1u]; }
float massPhase(uint i) { return massData[i * 3u + 2u].x; }
vec3 massTint(uint i) { return massData[i * 3u + 2u].yzw; }

// Screen point (view units, origin top-left, y down) to clip position.
vec4 clipFromScreen(vec2 p) {
  return vec4(p.x / P.view.x * 2.0 - 1.0, 1.0 - p.y / P.view.y * 2.0, 0.0, 1.0);
})glsl";

// ---------------------------------------------------------------------------
// Sampling prelude: the baked field, the tint blend and the sheet's row geometry,
// shared by the sheet and the residual projection so both see the same rows.
const std::string_view sampling_prelude = R"glsl(// sampling prelude
layout(set = 0, binding = 4) uniform texture2D fieldTex;
layout(set = 0, binding = 5) uniform sampler fieldSamp;
// The masses again, as a uniform block over the same buffer: the tint's loop reads
// them at an index all lanes share, one read for the lot instead of a walk over the
// lanes per storage load on a CPU rasteriser.
layout(std140, set = 0, binding = 7) uniform TintMassRecords { vec4 tintMassData[MASS_CAPACITY * 3u]; };

vec4 fieldSample(vec2 world) {
  vec2 uv = clamp((world - P.fieldRect.xy) / (P.fieldRect.zw - P.fieldRect.xy), vec2(0.0), vec2(1.0));
  return textureLod(sampler2D(fieldTex, fieldSamp), uv, 0.0);
}

vec3 tintMix(vec2 world) {
  vec3 acc = vec3(226.0, 223.0, 215.0);
  float w = 1.0;
  uint mc = massCount();
  for (uint i = 0u; i < mc; i++) {
    vec2 n = (world - tintMassData[i * 3u].xy) / (1.5 * nonZero2(tintMassData[i * 3u].zw));
    float kappa = exp(-dot(n, n)) * 0.85;
    acc += tintMassData[i * 3u + 2u].yzw * kappa;
    w += kappa;
  }
  return acc / w / 255.0;
}

float rowPoint(float x, float by, float dzW, float ampF) {
  float wy = by + dzW;
  float sh = fieldSample(vec2(x, wy)).g;
  float yy = wy + sh * ampF;
  float hv = fieldSample(vec2(x, yy)).r * ampF;
  float worldY = by - hv + sh * 0.55 * ampF;
  return (worldY - P.rect.y) * P.view.z;
}

struct LayerGeometry {
  float stepW;
  float rowsW;
  float dzW;
  float ampF;
};

LayerGeometry layerGeometry() {
  float k = P.view.z;
  LayerGeometry g;
  g.stepW = P.layer.y / k;
  g.rowsW = P.layer.x / k;
  g.dzW = P.layer2.y / k;
  // Amplitude compensation when zoomed in.
  g.ampF = P.layer.z * (k > 1.0 ? 1.6 / k : 1.0);
  return g;
}

float rowBaseline(uint row, LayerGeometry g) {
  return P.rect.y - 0.6 * g.rowsW + float(row) * g.rowsW;
})glsl";

// ---------------------------------------------------------------------------
// Full-screen vertex stage: one triangle covering the target, uv (0, 0) top-left.
const std::string_view fullscreen_vs = R"glsl(// full-screen vertex stage
#ifdef VGPU_STAGE_VERTEX
layout(location = 0) out vec2 vgpu_uv;

vec4 vgpu_fullscreen_vs(uint vi, out vec2 uv) {
  const vec2 positions[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
  const vec2 coords[3] = vec2[3](vec2(0.0, 1.0), vec2(2.0, 1.0), vec2(0.0, -1.0));
  uv = coords[vi];
  return vec4(positions[vi], 0.0, 1.0);
}

void main() { gl_Position = vgpu_fullscreen_vs(uint(gl_VertexIndex) % 3u, vgpu_uv); }
#endif)glsl";

// ---------------------------------------------------------------------------
// Residue: an exponentially decaying memory of activity and transfer.
const std::string_view residue_text = R"glsl(// residue
#ifdef VGPU_STAGE_FRAGMENT
layout(set = 0, binding = 4) uniform texture2D residueTex;
layout(set = 0, binding = 5) uniform sampler linearSamp;
// Per tile of texels, masks of the records that can deposit there (as the bake's):
// residueTiles[0] is (tile size, tiles across, tiles down, 0); at 1 + tile: the
// disturbances within 2.4 radii (64 bits), the couplings (bits 0-7), 0.
layout(std430, set = 0, binding = 6) readonly buffer ResidueTiles { uvec4 residueTiles[]; };

layout(location = 0) in vec2 vgpu_uv;
layout(location = 0) out vec4 vgpu_color;

const float DEPOSIT_RATE = 0.02;
const float DECAY_RATE = 0.05;

uvec4 residueTile(uvec2 texel) {
  uvec4 g = residueTiles[0];
  uvec2 tile = min(texel / max(g.x, 1u), uvec2(max(g.y, 1u) - 1u, max(g.z, 1u) - 1u));
  return residueTiles[1u + tile.y * g.y + tile.x];
}

vec4 fs_main(vec2 uv) {
  vec4 prev = textureLod(sampler2D(residueTex, linearSamp), uv, 0.0);
  float dt = P.counts.w;
  vec2 world = P.fieldRect.xy + (P.fieldRect.zw - P.fieldRect.xy) * uv;

  uvec4 tile = residueTile(uvec2(gl_FragCoord.xy));

  float deposit = 0.0;
  for (uvec2 bits = tile.xy; bits != uvec2(0u);) {
    uint i = nextBit64(bits);
    vec4 d0 = distData[i * 3u];
    float energy = distData[i * 3u + 1u].w;
    if (energy <= 0.001) continue;
    float radius = nonZero(d0.z);
    float d = length(vec2(world.x - d0.x, (world.y - d0.y) * 1.5));
    if (d > 2.4 * radius) continue;
    deposit += energy * exp(-sq(d / (1.7 * radius)));
  }

  float coupleDeposit = 0.0;
  for (uint bits = tile.z & 0xffu; bits != 0u;) {
    vec4 c = coupData[nextBit(bits)];
    vec2 A = massPos(massIndex(c.x));
    vec2 B = massPos(massIndex(c.y));
    vec2 v = B - A;
    float l2 = dot(v, v);
    if (l2 < 1.0) continue;
    float u = dot(world - A, v) / l2;
    if (u < -0.05 || u > 1.05) continue;
    float p = length(world - (A + v * u)) / 44.0;
    coupleDeposit += c.z * exp(-1.4 * (p * p)) * exp(-quad((u - 0.5) / 0.5));
  }

  float r = prev.r + (deposit * DEPOSIT_RATE - prev.r * DECAY_RATE) * dt;
  float g = prev.g + (coupleDeposit * DEPOSIT_RATE * 1.5 - prev.g * DECAY_RATE) * dt;
  // The clamp keeps a pathological source from driving the residue without bound.
  return vec4(clamp(r, 0.0, 4.0), clamp(g, 0.0, 4.0), 0.0, 1.0);
}

void main() { vgpu_color = fs_main(vgpu_uv); }
#endif)glsl";

// ---------------------------------------------------------------------------
// Field bake: height, sag and local articulation per texel.
const std::string_view field_text = R"glsl(// field
layout(set = 0, binding = 4) uniform texture2D residueTex;
layout(set = 0, binding = 5) uniform sampler linearSamp;
layout(std430, set = 0, binding = 7) readonly buffer BakeTiles { uvec4 bakeTiles[]; };
// The bake reads its records as uniform blocks over the same buffers the other
// programs read as storage. On a CPU rasteriser a storage load walks the lanes one
// by one, while a uniform load at an index all lanes share (every mass and plinth
// loop) is one read for the lot, and at differing indices a single gather.
layout(std140, set = 0, binding = 6) uniform PlinthRecords { vec4 plinthData[PLINTH_CAPACITY * 3u]; };
layout(std140, set = 0, binding = 8) uniform BakeMassRecords { vec4 bakeMassData[MASS_CAPACITY * 3u]; };
layout(std140, set = 0, binding = 9) uniform BakeDisturbanceRecords { vec4 bakeDistData[DISTURBANCE_CAPACITY * 3u]; };
layout(std140, set = 0, binding = 10) uniform BakeCouplingRecords { vec4 bakeCoupData[COUPLING_CAPACITY]; };
// Per mass: (cos, sin) of its phase.
layout(std140, set = 0, binding = 11) uniform BakeMassTurns { vec4 bakeMassTurns[MASS_CAPACITY]; };
// The bake's static part at each texel (height, sag), from "field-statics", and the
// ground it starts from, from "field-ground"; see staticHeightAt and groundHeightAt.
layout(set = 0, binding = 12) uniform texture2D staticsTex;
layout(set = 0, binding = 13) uniform texture2D groundTex;
// The articulation at each texel, from "field-artic"; see bakedArticAt.
layout(set = 0, binding = 16) uniform texture2D articTex;
// Per disturbance: sin(t × frequency + phase), its bulge's pulse, the same at every texel.
layout(std140, set = 0, binding = 15) uniform BakeDisturbancePulses { vec4 bakeDistPulse[DISTURBANCE_CAPACITY]; };
// Per plinth: the mask of its parent and children, whose pairs with it the keel skips.
layout(std140, set = 0, binding = 14) uniform KeelRelations { uvec4 keelRelated[PLINTH_CAPACITY]; };

vec2 bakeMassPos(uint i) { return bakeMassData[i * 3u].xy; }
vec2 bakeMassExtent(uint i) { return nonZero2(bakeMassData[i * 3u].zw); }
vec4 bakeMassShape(uint i) { return bakeMassData[i * 3u + 1u]; }

uint plinthCount() { return min(uint(P.grid.w), PLINTH_CAPACITY); }

// The bake runs over tiles of texels, each with masks (one bit per record index) of
// the records that can reach it; a record left off contributes nothing there, or
// less than the texture's 16-bit precision. The loops visit the set bits in
// ascending order instead of every record, since a skipped iteration costs as much
// as a taken one on a CPU rasteriser, and they read no storage inside. bakeTiles[0]:
// tile size, tiles across, tiles down; at 1 + 2 × tile and 2 + 2 × tile: disturbances
// (height, 64 bits), disturbances (articulation, 64 bits); couplings (bits 0-7) and
// keel plinths (bits 16-31), plinths (articulation, bits 0-15) and plinth rings
// (height, bits 16-31), 0, 0.
struct TileMasks {
  uvec2 disturbances;
  uvec2 articDisturbances;
  uint couplings;
  uint keel;
  uint articPlinths;
  uint rings;
};

TileMasks tileMasks(uvec2 texel) {
  uvec4 g = bakeTiles[0];
  uvec2 tile = min(texel / max(g.x, 1u), uvec2(max(g.y, 1u) - 1u, max(g.z, 1u) - 1u));
  uint h = 1u + 2u * (tile.y * g.y + tile.x);
  uvec4 a = bakeTiles[h];
  uvec4 b = bakeTiles[h + 1u];
  TileMasks m;
  m.disturbances = a.xy;
  m.articDisturbances = a.zw;
  m.couplings = b.x & 0xffu;
  m.keel = b.x >> 16u;
  m.articPlinths = b.y & 0xffffu;
  m.rings = b.y >> 16u;
  return m;
}

// The texel being baked and its tile's masks; fs_main sets them before the field functions run.
ivec2 bakeTexel;
TileMasks T;

// A plinth's plateau at world. The keel asks again for the few plinths its tile lists
// rather than keeping every plateau: an array indexed by the loop counter goes through
// memory lane by lane on a CPU rasteriser, so only the keel's plinths are stored.
float plinthPlateau(uint i, vec2 world) {
  vec4 p0 = plinthData[i * 3u];
  vec2 n = (world - p0.xy) / nonZero2(p0.zw);
  float r2 = dot(n, n);
  return 1.0 / (1.0 + pow(max(r2, 0.00001), 2.6));
}

// The sag's mass and coupling terms, summed in shiftAt's order by heightAt's loops,
// which read the same records at the same texel: every record read per lane costs a
// walk over the lanes on a CPU rasteriser, so each is read once. shiftAt returns it.
float pull;

vec2 residueAt(vec2 world) {
  vec2 uv = world / vec2(1160.0, 812.0);
  if (uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0) return vec2(0.0);
  return textureLod(sampler2D(residueTex, linearSamp), uv, 0.0).rg;
}

// The ground: the base medium and the masses, which change only with the document's
// masses, the field rectangle and the bake's size, so "field-ground" bakes it only
// then. Also starts the sag (pull) with the masses' terms.
float groundHeightAt(vec2 world) {
  float x = world.x;
  float y = world.y;

  // Base medium.
  float h = 3.1 * sin(0.021 * x + 0.013 * y) * sin(0.017 * y - 0.008 * x)
          + 1.7 * sin(0.045 * x - 0.031 * y)
          + 1.1 * sin(0.062 * y + 0.017 * x);

  // Masses: a lobed well with a raised rim, permanent.
  pull = 0.0;
  uint mc = massCount();
  for (uint i = 0u; i < mc; i++) {
    vec2 n = (world - bakeMassPos(i)) / bakeMassExtent(i);
    float g = exp(-0.85 * dot(n, n));
    vec4 shape = bakeMassShape(i);
    pull += shape.z * n.y * g * 1.6;
    float r = length(n);
    // sin(3θ + phase) and sin(5θ − phase) by angle addition, from (cos θ, sin θ) = n / r
    // raised to the third and fifth power as complex numbers and the phase's cosine and
    // sine: the same values without an atan and two sines per mass and texel. At the
    // centre θ is taken as 0 (r is 0 there, so it does not matter).
    vec2 e1 = r > 0.0 ? n / r : vec2(1.0, 0.0);
    vec2 e2 = vec2(e1.x * e1.x - e1.y * e1.y, 2.0 * e1.x * e1.y);
    vec2 e3 = vec2(e2.x * e1.x - e2.y * e1.y, e2.x * e1.y + e2.y * e1.x);
    vec2 e5 = vec2(e3.x * e2.x - e3.y * e2.y, e3.x * e2.y + e3.y * e2.x);
    vec2 turn = bakeMassTurns[i].xy;
    float sin3 = e3.y * turn.x + e3.x * turn.y;
    float sin5 = e5.y * turn.x - e5.x * turn.y;
    float lobe = shape.w;
    float wobble = 1.0 + lobe * sin3 * 0.5 + lobe * 0.3 * sin5;
    float rr = r / max(0.35, wobble);
    h -= shape.x * exp(-1.05 * (rr * rr));
    h += shape.y * exp(-sq((rr - 1.02) / 0.42));
  }
  return h;
}

// The part of the height that only the masses and plinths shape (with the base
// medium): most of the bake's work, and unchanged from frame to frame once the plinths
// have settled, so "field-statics" bakes it (onto the ground) only when its inputs
// change and heightAt adds the moving terms.
float staticHeightAt(vec2 world) {
  vec2 ground = texelFetch(sampler2D(groundTex, linearSamp), bakeTexel, 0).rg;
  float h = ground.r;
  pull = ground.g;

  // Plinths: session presence.
  uint pn = plinthCount();
  for (uint i = 0u; i < pn; i++) {
    vec4 p1 = plinthData[i * 3u + 1u];
    vec4 p2 = plinthData[i * 3u + 2u];
    float presence = p1.x;
    float plateau = plinthPlateau(i, world);
    if (!(p1.w > 0.5)) {
      float ph = (p2.y > 0.5 ? 13.0 : 17.0) * presence;
      h += ph * plateau;
    }
  }
  // An empty plinth's rim (it has no plateau) and a plinth's bench: narrow rings
  // around r = 1 and r = 0.78, so only the tile's ring list is walked for them.
  for (uint bits = T.rings; bits != 0u;) {
    uint i = nextBit(bits);
    vec4 p0 = plinthData[i * 3u];
    vec4 p1 = plinthData[i * 3u + 1u];
    vec4 p2 = plinthData[i * 3u + 2u];
    float presence = p1.x;
    vec2 n = (world - p0.xy) / nonZero2(p0.zw);
    float r2 = dot(n, n);
    if (p1.w > 0.5) {
      h += 4.5 * presence * exp(-sq((sqrt(r2) - 1.0) / 0.3));
    } else if (p2.x > 0.02) {
      float ph = (p2.y > 0.5 ? 13.0 : 17.0) * presence;
      h += ph * 0.3 * p2.x * exp(-sq((sqrt(r2) - 0.78) / 0.13));
    }
  }

  // The keel: unrelated overlapping plateaus drop the ground between them. The pairs
  // of a parent and its child are left out of the walk.
  float level[PLINTH_CAPACITY];
  for (uint bits = T.keel; bits != 0u;) {
    uint i = nextBit(bits);
    level[i] = plinthPlateau(i, world) * plinthData[i * 3u + 1u].x;
  }
  for (uint first = T.keel; first != 0u;) {
    uint i = nextBit(first);
    float li = level[i];
    // Every pair with i would be skipped: leave out the inner walk.
    if (li < 0.02) continue;
    for (uint second = first & ~keelRelated[i].x; second != 0u;) {
      uint j = nextBit(second);
      float lj = level[j];
      if (lj < 0.02) continue;
      float lo = min(li, lj);
      float o = lo / max(li, lj);
      h -= 30.0 * o * sqrt(o) * lo;
    }
  }

  return h;
}

float heightAt(vec2 world, float t) {
  float x = world.x;
  float y = world.y;
  // The static part of this texel, as "field-statics" baked it from the same records.
  vec2 statics = texelFetch(sampler2D(staticsTex, linearSamp), bakeTexel, 0).rg;
  float h = statics.r;
  pull = statics.g;

  // Disturbances: temporary, local, wider than tall.
  for (uvec2 bits = T.disturbances; bits != uvec2(0u);) {
    uint i = nextBit64(bits);
    vec4 d0 = bakeDistData[i * 3u];
    vec4 d1 = bakeDistData[i * 3u + 1u];
    vec4 d2 = bakeDistData[i * 3u + 2u];
    float radius = nonZero(d0.z);
    float amp = d0.w;
    float freq = d1.x;
    float phase = d1.y;
    float artic = d2.x;
    float shoulder = d2.y;
    if (amp <= 0.01) continue;
    float rip = 0.15 + 0.85 * artic;
    float d = length(vec2(x - d0.x, (y - d0.y) * 1.5));
    if (d > 4.0 * radius) continue;
    // bulge
    h += amp * exp(-sq(d / radius)) * (0.78 + 0.22 * bakeDistPulse[i].x * rip);
    // collar
    h -= amp * 0.34 * (0.25 + 0.75 * artic)
       * exp(-sq((d - 1.5 * radius) / (radius * 0.62 * (1.0 + (1.0 - artic) * 1.4))));
    // ripple
    h += amp * 0.16 * rip * exp(-d / (2.1 * radius)) * sin(0.13 * d - 2.6 * freq * t + phase);
    // shoulder
    if (shoulder > 0.02) {
      h += amp * 0.11 * exp(-sq((d - radius * (0.72 + shoulder)) / (0.3 * radius)));
    }
  }

  // Residue. One sample serves this term and the ridges' memory below (and, being the
  // same sample, shiftAt's), so the compiler keeps a single texture read.
  vec2 resC = residueAt(world);
  if (P.layer2.w > 0.5) {
    h += 62.0 * 0.15 * resC.r;
  }

  // Coupling ridges.
  for (uint bits = T.couplings; bits != 0u;) {
    vec4 c = bakeCoupData[nextBit(bits)];
    vec2 A = bakeMassPos(massIndex(c.x));
    vec2 B = bakeMassPos(massIndex(c.y));
    vec2 v = B - A;
    float l2 = dot(v, v);
    if (l2 < 1.0) continue;
    float u = dot(world - A, v) / l2;
    if (u < -0.05 || u > 1.05) continue;
    vec2 proj = A + v * u;
    float p = length(world - proj) / 44.0;
    float env = exp(-(p * p)) * exp(-quad((u - 0.5) / 0.56));
    h += 34.0 * env * (0.5 + 0.5 * sin(13.0 * u - 4.6 * t)) * c.z;
    h -= 14.0 * exp(-sq(abs(p) - 1.5)) * env * c.z;
    h += 9.0 * resC.g * exp(-1.4 * (p * p)) * exp(-quad((u - 0.5) / 0.5));
    float off = (world.y - proj.y) / 62.0;
    float sagEnv = exp(-(off * off)) * exp(-quad((u - 0.5) / 0.55));
    pull -= off * 62.0 * 0.42 * sagEnv * (0.7 + 0.3 * sin(2.4 * t - 6.0 * u)) * c.z;
    pull -= off * 10.0 * sagEnv * resC.g;
  }

  return h;
}

float shiftAt(vec2 world, float t) {
  // Masses, then couplings (with the residue's memory), as heightAt gathered them.
  return pull;
}

float articAt(vec2 world) {
  // A weighted blend with a prior toward 1, so the empty medium keeps full cadence.
  float num = 0.0;
  float den = 0.35;
  for (uvec2 bits = T.articDisturbances; bits != uvec2(0u);) {
    uint i = nextBit64(bits);
    vec4 d0 = bakeDistData[i * 3u];
    float energy = bakeDistData[i * 3u + 1u].w;
    float artic = bakeDistData[i * 3u + 2u].x;
    if (energy <= 0.001) continue;
    float radius = nonZero(d0.z);
    float dx = (world.x - d0.x) / (2.0 * radius);
    float dy = (world.y - d0.y) * 1.5 / (2.0 * radius);
    float w = exp(-(dx * dx + dy * dy)) * energy;
    num += w * artic;
    den += w;
  }
  for (uint bits = T.articPlinths; bits != 0u;) {
    uint i = nextBit(bits);
    vec4 p0 = plinthData[i * 3u];
    vec4 p1 = plinthData[i * 3u + 1u];
    float presence = p1.x;
    if (presence <= 0.01) continue;
    vec2 e = nonZero2(p0.zw);
    float dx = (world.x - p0.x) / (1.3 * e.x);
    float dy = (world.y - p0.y) / (1.3 * e.y);
    float w = exp(-(dx * dx + dy * dy)) * presence * 0.8;
    num += w * p1.y;
    den += w;
  }
  return clamp((num + 0.35) / den, 0.1, 1.0);
}

// The articulation reads no clock: it changes only with the disturbances' and plinths'
// records, which stop changing once their fades have settled, so "field-artic" bakes it
// (articAt, in full precision) only when they change and the bake reads it back.
float bakedArticAt() {
  return texelFetch(sampler2D(articTex, linearSamp), bakeTexel, 0).r;
}

#ifdef VGPU_STAGE_FRAGMENT
layout(location = 0) in vec2 vgpu_uv;
layout(location = 0) out vec4 vgpu_color;

vec2 texelWorld(vec2 uv) { return P.fieldRect.xy + (P.fieldRect.zw - P.fieldRect.xy) * uv; }

// The texel's world point, after setting the texel and its tile's masks for the functions above.
vec2 bakeTexelWorld(vec2 uv) {
  bakeTexel = ivec2(gl_FragCoord.xy);
  T = tileMasks(uvec2(bakeTexel));
  return texelWorld(uv);
}
#endif)glsl";

// The field bake's fragment stage: the static part and the articulation read back, the
// moving terms added.
const std::string_view field_main_text = R"glsl(// field main
#ifdef VGPU_STAGE_FRAGMENT
vec4 fs_main(vec2 uv) {
  vec2 world = bakeTexelWorld(uv);
  float t = P.view.w;
  float h = heightAt(world, t);  // before shiftAt, which returns what this gathered
  return vec4(h, shiftAt(world, t), bakedArticAt(), 1.0);
}

void main() { vgpu_color = fs_main(vgpu_uv); }
#endif)glsl";

// The static part's fragment stage ("field-statics"): height and the masses' sag, onto the ground.
const std::string_view field_statics_main_text = R"glsl(// field-statics main
#ifdef VGPU_STAGE_FRAGMENT
vec4 fs_main(vec2 uv) {
  float h = staticHeightAt(bakeTexelWorld(uv));
  return vec4(h, pull, 0.0, 1.0);
}

void main() { vgpu_color = fs_main(vgpu_uv); }
#endif)glsl";

// The articulation's fragment stage ("field-artic").
const std::string_view field_artic_main_text = R"glsl(// field-artic main
#ifdef VGPU_STAGE_FRAGMENT
vec4 fs_main(vec2 uv) {
  return vec4(articAt(bakeTexelWorld(uv)), 0.0, 0.0, 1.0);
}

void main() { vgpu_color = fs_main(vgpu_uv); }
#endif)glsl";

// The ground's fragment stage ("field-ground"): height and the masses' sag.
const std::string_view field_ground_main_text = R"glsl(// field-ground main
#ifdef VGPU_STAGE_FRAGMENT
vec4 fs_main(vec2 uv) {
  float h = groundHeightAt(texelWorld(uv));
  return vec4(h, pull, 0.0, 1.0);
}

void main() { vgpu_color = fs_main(vgpu_uv); }
#endif)glsl";

// ---------------------------------------------------------------------------
// Sheet: per segment, a fill quad (even instances) then a line quad (odd ones).
const std::string_view sheet_text = R"glsl(// sheet
#ifdef VGPU_STAGE_VERTEX
layout(std430, set = 0, binding = 6) readonly buffer SheetPoints { vec4 sheetPoints[]; };
// From "sheet-cover"; the near layer reads a grid of no columns.
layout(std430, set = 0, binding = 9) readonly buffer NearCover { vec4 nearCoverGrid; float nearCover[]; };
// One colour per quad: flat, so it reaches the fragments exactly, without interpolation.
layout(location = 0) flat out vec4 vgpu_color;

struct SheetVertex {
  vec4 position;
  vec4 color;
};

// A quad left out: outside the view, nothing rasterised.
SheetVertex hiddenVertex() {
  SheetVertex o;
  o.position = vec4(-10.0, -10.0, 0.0, 1.0);
  o.color = vec4(0.0);
  return o;
}

// Whether the near layer's fills lie twice or more over every pixel of the screen
// columns xa…xb from y down: what is drawn there shows through at most 0.035² of
// itself, less than one 8-bit step, so a quad of the far or middle layer can go.
bool underNearFills(float xa, float xb, float y) {
  uint columns = uint(nearCoverGrid.x);
  float ca = floor((xa - nearCoverGrid.y) / nearCoverGrid.z);
  float cb = floor((xb - nearCoverGrid.y) / nearCoverGrid.z);
  if (columns == 0u || ca < 0.0 || cb >= float(columns)) return false;
  for (uint c = uint(ca); c <= uint(cb); c++) {
    if (!(nearCover[c] <= y)) return false;  // a row point that is not a number covers nothing
  }
  return true;
}

SheetVertex vs_main(uint vi, uint ii) {
  float k = P.view.z;
  LayerGeometry g = layerGeometry();
  uint columns = max(uint(P.grid.x), 1u);
  uint rows = uint(P.grid.y);
  uint seg = ii / 2u;
  uint row = seg / columns;
  uint column = seg % columns;

  float x0 = P.rect.x - 2.0 * g.stepW + float(column) * g.stepW;
  float x1 = x0 + g.stepW;
  // rowPoint at both ends, the articulation and the tint, evaluated once per segment
  // by the sheet-points pass (every one of the segment's twelve vertices needs them).
  vec4 ends = sheetPoints[seg * 2u];
  float sy0 = ends.x;
  float sy1 = ends.y;
  float sx0 = (x0 - P.rect.x) * k + P.layer2.z;
  float sx1 = (x1 - P.rect.x) * k + P.layer2.z;

  SheetVertex o;
  if ((ii & 1u) == 0u) {
    if (underNearFills(min(sx0, sx1) - 1.0, max(sx0, sx1) + 1.0, min(sy0, sy1) - 1.0)) return hiddenVertex();
    // Fill: down to below the view, or only as far as the next rows can show.
    float bottom = P.view.y + 60.0;
    float reach = P.sheet.x;
    bool lower = vi == 2u || vi == 4u || vi == 5u;
    if (lower && reach > 0.0 && float(row) + reach < float(rows)) {
      float lowest = vi == 5u ? sy0 : sy1;
      uint n = uint(reach);
      for (uint j = 1u; j <= n; j++) {
        // The same end of the segment j rows down: rowPoint(x0 or x1, its baseline).
        vec4 below = sheetPoints[(seg + j * columns) * 2u];
        lowest = max(lowest, vi == 5u ? below.x : below.y);
      }
      bottom = lowest + 0.5;
    }
    vec2 p;
    if (vi == 0u || vi == 3u) p = vec2(sx0, sy0);
    else if (vi == 1u) p = vec2(sx1, sy1);
    else if (vi == 5u) p = vec2(sx0, bottom);
    else p = vec2(sx1, bottom);
    o.position = clipFromScreen(p);
    o.color = P.fill;
    return o;
  }

  // Line.
  float slope = min(1.0, abs(sy1 - sy0) / max(0.001, P.layer.y));
  float bucketAlpha;
  float bucketWidth;
  if (slope > 0.62) { bucketAlpha = 0.98; bucketWidth = 1.80; }
  else if (slope > 0.30) { bucketAlpha = 0.60; bucketWidth = 1.35; }
  else if (slope > 0.11) { bucketAlpha = 0.32; bucketWidth = 1.00; }
  else { bucketAlpha = 0.17; bucketWidth = 0.75; }

  // Observation resolution: low articulation dashes the line, anchored to the world.
  float art = ends.z;
  if (art <= 0.85) {
    float dash = (1.0 - art) * 9.0 + 1.5;
    float phase = fract(x0 * k * 0.7 / (dash * 2.2)) * dash * 2.2;
    if (phase > dash * 1.15) return hiddenVertex();
  }

  float artA = 0.34 + 0.66 * art;
  float artW = 0.7 + 0.3 * art;
  float width = max(0.6, bucketWidth * artW * min(2.1, k) * P.layer2.x);
  if (underNearFills(min(sx0, sx1) - width, max(sx0, sx1) + width, min(sy0, sy1) - width - 1.0)) {
    return hiddenVertex();
  }

  vec2 p0 = vec2(sx0, sy0);
  vec2 p1 = vec2(sx1, sy1);
  vec2 dir = normalize(vec2(sx1 - sx0, sy1 - sy0) + vec2(0.0001, 0.0));
  vec2 nrm = vec2(-dir.y, dir.x) * width / 2.0;
  vec2 p;
  if (vi == 0u || vi == 3u) p = p0 - nrm;
  else if (vi == 1u) p = p1 - nrm;
  else if (vi == 2u || vi == 4u) p = p1 + nrm;
  else p = p0 + nrm;
  o.position = clipFromScreen(p);
  o.color = vec4(sheetPoints[seg * 2u + 1u].rgb, bucketAlpha * artA * P.layer.w);
  return o;
}

void main() {
  // Drawn indexed: each quad's four distinct corners (vertices 0, 1, 2 and 5; 3 and 4
  // repeat 0 and 2) are shaded once, and the index buffer joins them as the triangles
  // (0, 1, 2) and (0, 2, 5), the six vertices above in their order.
  uint vertexIndex = uint(gl_VertexIndex);
  uint corner = vertexIndex % 4u;
  SheetVertex v = vs_main(corner == 3u ? 5u : corner, uint(gl_InstanceIndex) + vertexIndex / 4u);
  gl_Position = v.position;
  vgpu_color = v.color;
}
#endif

#ifdef VGPU_STAGE_FRAGMENT
layout(location = 0) flat in vec4 vgpu_color;
layout(location = 0) out vec4 vgpu_target;

vec4 fs_main(vec4 color) { return vec4(color.rgb * color.a, color.a); }

void main() { vgpu_target = fs_main(vgpu_color); }
#endif)glsl";

// ---------------------------------------------------------------------------
// Cores: a glowing square per disturbance, added onto the sheet.
const std::string_view cores_text = R"glsl(// cores
vec3 statusColour(float status) {
  if (status < 0.5) return vec3(240.0, 195.0, 116.0);
  if (status < 1.5) return vec3(150.0, 175.0, 196.0);
  if (status < 2.5) return vec3(206.0, 104.0, 90.0);
  if (status < 3.5) return vec3(180.0, 210.0, 175.0);
  return vec3(230.0, 227.0, 219.0);
}

float statusPulse(float status, float freq, float phase, float t) {
  if (status < 0.5) return 0.55 + 0.35 * sin(2.0 * freq * t + phase);
  if (status < 1.5) return 0.40 + 0.08 * sin(0.6 * t);
  if (status < 2.5) return 0.50 + 0.50 * sin(30.0 * t);
  if (status < 3.5) return 0.35;
  return 0.15;
}

#ifdef VGPU_STAGE_VERTEX
layout(location = 0) out vec2 vgpu_corner;
layout(location = 1) out vec3 vgpu_colour;
layout(location = 2) out float vgpu_weight;

struct CoreVertex {
  vec4 position;
  vec2 corner;
  vec3 colour;
  float weight;
};

CoreVertex vs_main(uint vi, uint ii) {
  vec4 d0 = distData[ii * 3u];
  vec4 d1 = distData[ii * 3u + 1u];
  vec4 d2 = distData[ii * 3u + 2u];
  float k = P.view.z;
  float t = P.view.w;
  float status = d1.z;
  bool failed = status >= 1.5 && status < 2.5;
  float radius = max(2.4, 3.4 * k) * (failed ? 1.3 : 1.0) * 3.2;
  vec2 centre = vec2((d0.x - P.rect.x) * k, (d0.y - P.rect.y) * k);
  float cx = (vi == 1u || vi == 2u || vi == 4u) ? 1.0 : -1.0;
  float cy = (vi == 2u || vi == 4u || vi == 5u) ? 1.0 : -1.0;
  CoreVertex o;
  o.corner = vec2(cx, cy);
  o.position = clipFromScreen(centre + o.corner * radius);
  o.colour = statusColour(status) / 255.0;
  // Articulation dims the core's confidence, never the field's mass.
  o.weight = statusPulse(status, d1.x, d1.y, t) * 0.9 * clamp(d1.w, 0.0, 1.0) * (0.22 + 0.78 * d2.x);
  return o;
}

void main() {
  uint vertexIndex = uint(gl_VertexIndex);
  CoreVertex v = vs_main(vertexIndex % 6u, min(uint(gl_InstanceIndex) + vertexIndex / 6u, DISTURBANCE_CAPACITY - 1u));
  gl_Position = v.position;
  vgpu_corner = v.corner;
  vgpu_colour = v.colour;
  vgpu_weight = v.weight;
}
#endif

#ifdef VGPU_STAGE_FRAGMENT
layout(location = 0) in vec2 vgpu_corner;
layout(location = 1) in vec3 vgpu_colour;
layout(location = 2) in float vgpu_weight;
layout(location = 0) out vec4 vgpu_target;

vec4 fs_main(vec2 corner, vec3 colour, float weight) {
  float d = length(corner);
  if (d > 1.0) discard;
  float a = ((1.0 - d) * (1.0 - d)) * weight;
  return vec4(colour * a, a);
}

void main() { vgpu_target = fs_main(vgpu_corner, vgpu_colour, vgpu_weight); }
#endif)glsl";

// ---------------------------------------------------------------------------
// Strata: the band of run spans below the field, one lane per machine.
const std::string_view strata_text = R"glsl(// strata
layout(std430, set = 0, binding = 4) readonly buffer StratumRecords { vec4 strataData[]; };

const float BAND_TOP = 812.0;
const float BAND_HEIGHT = 360.0;
const float BAND_SPAN = 1160.0;
const float MIN_WIDTH = 3.0;
const uint STRATA_CAPACITY = 512u;

#ifdef VGPU_STAGE_VERTEX
layout(location = 0) out vec3 vgpu_colour;
layout(location = 1) out float vgpu_t;

struct StratumVertex {
  vec4 position;
  vec3 colour;
  float t;
};

StratumVertex vs_main(uint vi, uint ii) {
  vec4 s = strataData[ii];
  float k = P.view.z;
  float lanes = max(1.0, P.grid.z);
  float laneHeight = BAND_HEIGHT / lanes;
  float top = BAND_TOP + s.z * laneHeight;
  float wx0 = s.x * BAND_SPAN;
  float wx1 = max(wx0 + MIN_WIDTH, s.y * BAND_SPAN);
  bool right = vi == 1u || vi == 2u || vi == 4u;
  bool lower = vi == 2u || vi == 4u || vi == 5u;
  float wx = right ? wx1 : wx0;
  float wy = lower ? top + laneHeight : top;
  StratumVertex o;
  o.position = clipFromScreen(vec2((wx - P.rect.x) * k, (wy - P.rect.y) * k));
  o.colour = massTint(massIndex(s.z)) / 255.0;
  if (s.w > 1.5 && s.w < 2.5) o.colour = vec3(206.0, 104.0, 90.0) / 255.0;
  o.t = right ? 1.0 : 0.0;
  return o;
}

void main() {
  uint vertexIndex = uint(gl_VertexIndex);
  StratumVertex v = vs_main(vertexIndex % 6u, min(uint(gl_InstanceIndex) + vertexIndex / 6u, STRATA_CAPACITY - 1u));
  gl_Position = v.position;
  vgpu_colour = v.colour;
  vgpu_t = v.t;
}
#endif

#ifdef VGPU_STAGE_FRAGMENT
layout(location = 0) in vec3 vgpu_colour;
layout(location = 1) in float vgpu_t;
layout(location = 0) out vec4 vgpu_target;

vec4 fs_main(vec3 colour, float t) {
  // A left-to-right fade to transparent.
  float a = 0.30 * (1.0 - t);
  return vec4(colour * a, a);
}

void main() { vgpu_target = fs_main(vgpu_colour, vgpu_t); }
#endif)glsl";

// ---------------------------------------------------------------------------
// Sheet points: per segment of a layer's grid, what the sheet's vertices read.
const std::string_view sheet_points_text = R"glsl(// sheet points
#ifdef VGPU_STAGE_COMPUTE
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(std430, set = 0, binding = 6) buffer SheetPoints { vec4 sheetPoints[]; };

// Segment (column, row): (rowPoint at x0, rowPoint at x1, articulation at its middle, 0),
// then (tint at its middle, 0), the same expressions the sheet's vertices evaluated.
void cs_main(uvec3 id) {
  uint columns = max(uint(P.grid.x), 1u);
  uint rows = uint(P.grid.y);
  if (id.x >= columns || id.y >= rows) return;
  LayerGeometry g = layerGeometry();
  float by = rowBaseline(id.y, g);
  float x0 = P.rect.x - 2.0 * g.stepW + float(id.x) * g.stepW;
  float x1 = x0 + g.stepW;
  float sy0 = rowPoint(x0, by, g.dzW, g.ampF);
  float sy1 = rowPoint(x1, by, g.dzW, g.ampF);
  float art = fieldSample(vec2((x0 + x1) / 2.0, by)).b;
  vec3 tint = tintMix(vec2((x0 + x1) / 2.0, by));
  uint seg = id.y * columns + id.x;
  sheetPoints[seg * 2u] = vec4(sy0, sy1, art, 0.0);
  sheetPoints[seg * 2u + 1u] = vec4(tint, 0.0);
}

void main() { cs_main(gl_GlobalInvocationID); }
#endif)glsl";

// ---------------------------------------------------------------------------
// Sheet cover: per column of the near layer's grid, how far down its fills are certain to
// lie twice. Fill r covers its row's line T_r down to at least the lines of the next two
// rows (the last two rows, and every row at reach 0, to below the view), so any pixel
// with two lines at or above it is under the fills of the lower of them and of the row
// above that: the second highest of the rows' lowest points across the column bounds it.
const std::string_view sheet_cover_text = R"glsl(// sheet cover
#ifdef VGPU_STAGE_COMPUTE
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(std430, set = 0, binding = 6) readonly buffer SheetPoints { vec4 sheetPoints[]; };
// The columns, the screen x of the first column's left end and the column width; then
// per column the screen y from which two fills lie (beyond any y when none is sure).
layout(std430, set = 0, binding = 9) buffer NearCover { vec4 nearCoverGrid; float nearCover[]; };

void cs_main(uvec3 id) {
  uint columns = max(uint(P.grid.x), 1u);
  uint rows = uint(P.grid.y);
  if (id.x == 0u) nearCoverGrid = vec4(float(columns), -2.0 * P.layer.y + P.layer2.z, P.layer.y, 0.0);
  if (id.x >= columns) return;
  float reach = P.sheet.x;
  float highest = 3.0e38;
  float second = 3.0e38;
  if (reach == 0.0 || reach >= 2.0) {
    for (uint r = 0u; r < rows; r++) {
      vec4 ends = sheetPoints[(r * columns + id.x) * 2u];
      float lowest = max(ends.x, ends.y);
      second = min(second, max(highest, lowest));
      highest = min(highest, lowest);
    }
  }
  nearCover[id.x] = second;
}

void main() { cs_main(gl_GlobalInvocationID); }
#endif)glsl";

// ---------------------------------------------------------------------------
// Residual projection: the sheet's rows sampled for export, with the same geometry.
const std::string_view field_residual_text = R"glsl(// field-residual
#ifdef VGPU_STAGE_COMPUTE
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(std430, set = 0, binding = 6) buffer ResidualPoints { uvec4 residualPoints[]; };

const uint RESIDUAL_COLUMNS = 48u;
const uint RESIDUAL_ROW_STRIDE = 2u;
const uint RESIDUAL_MAX_ROWS = 256u;

void cs_main(uvec3 id) {
  uint sampledRows = min((uint(P.grid.y) + RESIDUAL_ROW_STRIDE - 1u) / RESIDUAL_ROW_STRIDE, RESIDUAL_MAX_ROWS);
  if (id.x >= RESIDUAL_COLUMNS || id.y >= sampledRows) return;
  uint row = id.y * RESIDUAL_ROW_STRIDE;
  LayerGeometry g = layerGeometry();
  float by = rowBaseline(row, g);
  float screenX = float(id.x) / 47.0 * P.view.x;
  float wx = P.rect.x + (screenX - P.layer2.z) / P.view.z;
  float sy = rowPoint(wx, by, g.dzW, g.ampF);
  float art = fieldSample(vec2(wx, by)).b;
  uvec3 c = uvec3(roundEven(clamp(tintMix(vec2(wx, by)), 0.0, 1.0) * 255.0));
  uint tint = c.r | (c.g << 8u) | (c.b << 16u);
  residualPoints[id.y * RESIDUAL_COLUMNS + id.x] = uvec4(floatBitsToUint(sy), floatBitsToUint(art), tint, 0u);
}

void main() { cs_main(gl_GlobalInvocationID); }
#endif)glsl";

// ---------------------------------------------------------------------------

namespace {

// Maps a program to its pieces in assembly order. The arrays are function-local statics of
// pointers to namespace-level views, so the returned span stays valid for the whole process.
// fullscreen_vs uses no prelude declaration, so it can stand ahead of the prelude; its #ifdef
// keeps it out of the fragment compile.
std::span<const std::string_view* const> pieces_of(Program program) {
  // Residue is a full-screen pass over the previous residue texture. It computes r + (0.02 ×
  // deposit − 0.05 × r) × dt from disturbances within 2.4 radii, and g the same way from couplings
  // weighted 1.5, clamping both to 0…4. With a constant deposit, r settles where the two terms
  // cancel, at 0.4 × deposit.
  static const std::string_view* const residue[] = {&fullscreen_vs, &shared_prelude, &residue_text};
  // The field bake proper starts from each texel's static height and sag in staticsTex. For each
  // disturbance in the tile mask with amplitude over 0.01 and within 4 radii, it adds a bulge,
  // collar, ripple and optional shoulder. It then adds the residue term when P.layer2.w exceeds
  // 0.5, and the coupling ridges, which also add to the sag. It writes (height, sag, articulation
  // read from articTex). heightAt must run before shiftAt, which only returns the pull heightAt
  // left in the global.
  static const std::string_view* const field[] = {&fullscreen_vs, &shared_prelude, &field_text,
                                                  &field_main_text};
  // Builds on the ground texture with three plinth terms. Each plinth not flagged empty gets a
  // plateau of 13 or 17 × presence, chosen by its third vec4's y. The tile's ring mask adds the
  // rims of empty plinths and the benches. The keel lowers the ground by 30 × o^1.5 × lo for each
  // unrelated pair of overlapping plateaus. Example: levels 0.5 and 0.25 give o = 0.5 and a drop
  // of 30 × 0.354 × 0.25 ≈ 2.65.
  static const std::string_view* const field_statics[] = {&fullscreen_vs, &shared_prelude, &field_text,
                                                          &field_statics_main_text};
  // The ground is the three-sine base medium plus each mass's lobed well and raised rim, with the
  // masses' sag in g. It reads no clock, so it changes only with the masses' records. The lobes
  // take sin 3θ and sin 5θ from complex powers of n / r and each mass's phase turn in
  // bakeMassTurns.
  static const std::string_view* const field_ground[] = {&fullscreen_vs, &shared_prelude, &field_text,
                                                         &field_ground_main_text};
  // Articulation is the blend (num + 0.35) / den with a prior weight of 0.35 pulling toward 1,
  // over energy-weighted disturbances and presence-weighted plinths, clamped to 0.1…1. Example:
  // with no record reaching a texel it gives 0.35 / 0.35 = 1; one disturbance of weight 0.35 and
  // articulation 0 gives 0.35 / 0.7 = 0.5. The field program reads the result back texel for
  // texel.
  static const std::string_view* const field_artic[] = {&fullscreen_vs, &shared_prelude, &field_text,
                                                        &field_artic_main_text};
  // The sheet draws one layer's grid: instance 2·seg is segment seg's fill quad and 2·seg + 1 its
  // line quad. Both read the values sheet_points wrote for that segment, and the near-layer cover
  // from sheet_cover to drop quads it hides. Lines take alpha and width from four slope buckets
  // and are dashed when articulation is at most 0.85. Example: articulation 0.5 gives a dash of 6
  // in a period of 13.2 screen units, and a segment whose phase exceeds 6.9 is not drawn.
  static const std::string_view* const sheet[] = {&shared_prelude, &sampling_prelude, &sheet_text};
  // Cores draw six vertices per instance, one disturbance each, with the index clamped to the 64
  // records. The quad's half-size is max(2.4, 3.4·k) × 3.2 screen units, 1.3 times that for a
  // status between 1.5 and 2.5; at k = 1 that is 10.88, or about 14.1. The fragment fades as (1 −
  // d)² inside the unit circle, is discarded outside it, and is weighted by status pulse, energy
  // and articulation.
  static const std::string_view* const cores[] = {&shared_prelude, &cores_text};
  // Strata draw one quad per record in the band 812…1172, split into P.grid.z lanes (at least
  // one). This is the same band stratum_hit tests, with each span widened to at least 3 world
  // units. The colour is the lane's mass tint, replaced for a status between 1.5 and 2.5, and
  // alpha fades from 0.30 at the left end to 0 at the right.
  static const std::string_view* const strata[] = {&shared_prelude, &strata_text};
  // The residual export samples a 48-column grid across the view, with columns 0 and 47 on the two
  // screen edges. It covers every second sheet row, at most 256 sampled rows. Example: a grid of
  // 101 rows samples (101 + 1) / 2 = 51 rows, namely rows 0, 2, …, 100. Each point packs the
  // screen y and the articulation as raw float bits, and the tint as 8-bit red, green and blue in
  // one word, red lowest.
  static const std::string_view* const residual[] = {&shared_prelude, &sampling_prelude,
                                                     &field_residual_text};
  // Sheet points runs one invocation per segment in 8 × 8 groups, writing two vec4 at 2·seg: both
  // ends' screen y from rowPoint, the articulation at the middle, and the tint there. Doing this
  // once per segment spares each of the segment's vertices the field samples and the tint loop.
  // The sheet and sheet_cover both read this buffer.
  static const std::string_view* const sheet_points[] = {&shared_prelude, &sampling_prelude,
                                                         &sheet_points_text};
  // Sheet cover runs one invocation per near-layer column in groups of 64. It tracks the two
  // smallest of the rows' lowest end points, and nearCover keeps the second. When reach is above 0
  // and under 2, the value stays at 3e38, which no quad's y reaches, so nothing is hidden.
  // Invocation 0 also writes the column count, origin and width the sheet uses to map screen x to
  // a column.
  static const std::string_view* const sheet_cover[] = {&shared_prelude, &sheet_cover_text};
  // Each enumerator returns its own array; with no default case, an enumerator left out here falls
  // through to the throw.
  switch (program) {
    case Program::residue: return residue;
    case Program::field: return field;
    case Program::sheet: return sheet;
    case Program::cores: return cores;
    case Program::strata: return strata;
    case Program::field_residual: return residual;
    case Program::sheet_points: return sheet_points;
    case Program::sheet_cover: return sheet_cover;
    case Program::field_statics: return field_statics;
    case Program::field_ground: return field_ground;
    case Program::field_artic: return field_artic;
  }
  // Reached only by a value matching no enumerator, such as one cast from an integer.
  throw std::runtime_error("shaders: unknown program");
}

// True when the stage is among those info(program).stages() lists; entry_function and compile use
// it to refuse a stage the program does not define.
bool has_stage(Program program, Stage stage) {
  for (Stage s : info(program).stages())
    if (s == stage) return true;
  return false;
}

// One compiler for the process: glslang builds its built-in symbol tables once per
// process initialisation, and a compiler per call would tear them down every time
// (about 60 ms a compile here). Compiling on it from several threads is safe.
const shaderc::Compiler& compiler() {
  // A function-local static: built on the first call, constructed once even if first calls race,
  // and kept until exit.
  static const shaderc::Compiler instance;
  return instance;
}

// Maps the stage to shaderc's shader kind, which sets the stage glslang compiles main as.
shaderc_shader_kind kind_of(Stage stage) {
  switch (stage) {
    case Stage::vertex: return shaderc_vertex_shader;
    case Stage::fragment: return shaderc_fragment_shader;
    case Stage::compute: return shaderc_compute_shader;
  }
  // Only a value matching no enumerator gets here.
  return shaderc_vertex_shader;
}

}  // namespace

// Names the macro compile_source defines for the stage. The pieces wrap each stage's inputs,
// outputs and main in #ifdef of it. A vertex compile of the sheet, for example, sees the shared
// declarations and the vertex block but not the fragment block, whose second main would collide.
std::string_view stage_macro(Stage stage) {
  switch (stage) {
    case Stage::vertex: return "VGPU_STAGE_VERTEX";
    case Stage::fragment: return "VGPU_STAGE_FRAGMENT";
    case Stage::compute: return "VGPU_STAGE_COMPUTE";
  }
  // Only a value matching no enumerator gets here; it yields an empty view.
  return {};
}

// Names the GLSL function that does the stage's work, or an empty view when the program lacks the
// stage. The compiled entry point is always main, which wraps this function.
std::string_view entry_function(Program program, Stage stage) {
  if (!has_stage(program, stage)) return {};
  switch (stage) {
    case Stage::vertex:
      // The full-screen programs, exactly those whose pieces begin with fullscreen_vs, use its
      // vgpu_fullscreen_vs; every other vertex stage defines vs_main. A new full-screen program
      // has to appear both here and in pieces_of.
      return program == Program::residue || program == Program::field || program == Program::field_statics ||
                     program == Program::field_ground || program == Program::field_artic
                 ? "vgpu_fullscreen_vs"
                 : "vs_main";
    // Every fragment stage defines fs_main, the full-screen ones included.
    case Stage::fragment: return "fs_main";
    // The compute texts (sheet points, sheet cover, residual) each define cs_main.
    case Stage::compute: return "cs_main";
  }
  return {};
}

// Joins the program's pieces into one GLSL text: the version line, then the pieces in pieces_of's
// order separated by blank lines, then a final newline. Example: residue becomes #version 450, the
// full-screen vertex piece, the shared prelude and the residue text. Every stage gets the same
// text; only the macro defined at compile time differs.
std::string assemble(Program program) {
  // GLSL requires #version before any other statement, so it leads the text.
  std::string text = "#version 450\n\n";
  bool first = true;
  for (const std::string_view* piece : pieces_of(program)) {
    // Each piece opens with a // comment line naming it, so the blank line between pieces keeps
    // the boundaries readable in the assembled text.
    if (!first) text += "\n\n";
    text += *piece;
    first = false;
  }
  // The last piece ends in #endif with no newline; this one completes that line.
  text += '\n';
  return text;
}

// Compiles one stage of an assembled text to SPIR-V words. name labels the source and becomes the
// file name glslang reports. Any failure throws std::runtime_error with the name, the stage macro
// and the compiler's message, so a caller gets either the full module's words or an exception.
std::vector<std::uint32_t> compile_source(std::string_view source, Stage stage,
                                          std::string_view name) {
  shaderc::CompileOptions options;
  options.SetSourceLanguage(shaderc_source_language_glsl);
  // The source is read with Vulkan 1.2 semantics, and the module is emitted as SPIR-V 1.0.
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_2);
  options.SetTargetSpirv(shaderc_spirv_version_1_0);
  // The shaders' own comments rely on the optimiser, for example to merge the repeated residue
  // sample in the field bake into one texture read.
  options.SetOptimizationLevel(shaderc_optimization_level_performance);
  // Defines the stage macro with no value; the pieces only test it with #ifdef.
  options.AddMacroDefinition(std::string(stage_macro(stage)));

  // A label for diagnostics only: the text comes from source, not from a file.
  const std::string file = std::string(name) + ".glsl";
  // The kind must match the macro's stage, since only that stage's block defines main.
  shaderc::SpvCompilationResult result = compiler().CompileGlslToSpv(
      source.data(), source.size(), kind_of(stage), file.c_str(), "main", options);
  if (result.GetCompilationStatus() != shaderc_compilation_status_success)
    throw std::runtime_error("shader \"" + std::string(name) + "\" (" +
                             std::string(stage_macro(stage)) + "): " + result.GetErrorMessage());
  // Copies the 32-bit words out before the result object is destroyed.
  return {result.cbegin(), result.cend()};
}

// Assembles and compiles one stage of a program, labelling errors with its ProgramInfo label. A
// stage the program lacks is refused up front with a message naming the program and stage. Without
// this check, glslang would get a text with no stage block enabled and no main.
std::vector<std::uint32_t> compile(Program program, Stage stage) {
  const ProgramInfo& program_info = info(program);
  if (!has_stage(program, stage))
    throw std::runtime_error("shader \"" + std::string(program_info.label) + "\" (" +
                             std::string(stage_macro(stage)) + "): the program has no such stage");
  // The text is assembled afresh on every call; nothing here caches text or words.
  return compile_source(assemble(program), stage, program_info.label);
}

}  // namespace field::shaders
