#include "pack.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace field {

namespace {
void put(float *dst, double a, double b, double c, double d) {
    dst[0] = static_cast<float>(a);
    dst[1] = static_cast<float>(b);
    dst[2] = static_cast<float>(c);
    dst[3] = static_cast<float>(d);
}

struct Tint {
    double r, g, b;
};
constexpr std::array<Tint, 3> mass_tints{{{214, 176, 116}, {168, 186, 150}, {150, 190, 175}}};
}  // namespace

float status_index(Status s) { return static_cast<float>(static_cast<uint8_t>(s)); }

double view_scale(double width, double zoom) { return width / 1160.0 * zoom; }

VisibleRect visible_rect(double zoom, double cx, double cy, double width, double height) {
    double s = view_scale(width, zoom);
    double hw = width / s / 2, hh = height / s / 2;
    return {cx - hw, cy - hh, cx + hw, cy + hh};
}

Grid sheet_grid(const SheetLayer &layer, double scale, const VisibleRect &r) {
    double rows_w = layer.row_spacing / scale;
    double step_w = layer.step / scale;
    double rows = std::ceil((90 / scale + std::min(r.y1, 832.0) - (r.y0 - 0.6 * rows_w)) / rows_w);
    double columns = std::ceil(((r.x1 - r.x0) + 4 * step_w) / step_w);
    return {static_cast<uint32_t>(std::clamp(columns, 2.0, 1024.0)), static_cast<uint32_t>(std::clamp(rows, 2.0, 512.0))};
}

void Packed::pack_statics(const Landscape &doc) {
    masses.fill(0);
    mass_index.clear();
    mass_count = static_cast<uint32_t>(std::min(doc.masses.size(), max_masses));
    for (uint32_t i = 0; i < mass_count; ++i) {
        const Mass &m = doc.masses[i];
        mass_index[m.id] = i;
        float *rec = &masses[i * mass_vec4s * 4];
        double ex = m.extent_x;
        put(rec, m.x, m.y, m.extent_x, m.extent_y);
        put(rec + 4, 72 * ex / 300, 27 * ex / 300, 30 * ex / 300, 0.34 + 0.12 * m.seed);
        const Tint &t = mass_tints[static_cast<size_t>(m.kind)];
        put(rec + 8, m.seed * 2 * std::numbers::pi, t.r, t.g, t.b);
    }

    couplings.fill(0);
    coupling_count = 0;
    for (const auto &c : doc.couplings) {
        if (coupling_count > 7) break;
        auto from = mass_index.find(c.from_mass_id), to = mass_index.find(c.to_mass_id);
        if (from == mass_index.end() || to == mass_index.end()) continue;
        put(&couplings[coupling_count * 4], from->second, to->second, c.energy, 0);
        ++coupling_count;
    }

    strata.fill(0);
    strata_count = static_cast<uint32_t>(std::min(doc.strata.size(), max_strata));
    double lanes = std::max<double>(mass_count, 1);
    for (uint32_t i = 0; i < strata_count; ++i) {
        const Stratum &s = doc.strata[i];
        put(&strata[i * 4], s.start_fraction, s.end_fraction, std::min(s.lane, lanes - 1), status_index(s.status));
    }
}

void Packed::pack_disturbances(const Landscape &doc, const Runtime &runtime) {
    disturbances.fill(0);
    disturbance_count = 0;
    const auto &states = runtime.disturbances();
    for (const auto &d : doc.disturbances) {
        if (disturbance_count == max_disturbances) break;
        double energy = d.energy, extent = d.extent;
        if (auto it = states.find(d.id); it != states.end()) {
            energy = it->second.energy;
            extent = it->second.extent;
        }
        if (energy <= 0.0005) continue;
        float *rec = &disturbances[disturbance_count * disturbance_vec4s * 4];
        double radius = 30 + 44 * extent;
        put(rec, d.x, d.y, radius, energy * radius * (0.62 + 0.22 * extent));
        put(rec + 4, 0.9 + 1.15 * d.rate, d.phase, status_index(d.status), energy);
        put(rec + 8, d.articulation, d.shoulder, 0, 0);
        ++disturbance_count;
    }
}

void Packed::pack_plinths(const Runtime &runtime) {
    plinths.fill(0);
    plinth_count = 0;
    std::array<const PlinthState *, max_plinths> written{};
    for (const auto &s : runtime.plinths()) {
        if (plinth_count == max_plinths) break;
        if (s.presence <= 0.0005) continue;
        written[plinth_count] = &s;
        float *rec = &plinths[plinth_count * plinth_vec4s * 4];
        put(rec, s.x, s.y, s.extent_x, s.extent_y);
        put(rec + 4, s.presence, s.document.articulation, 0, s.document.empty ? 1 : 0);
        put(rec + 8, s.document.shoulder, 0, 0, 0);
        ++plinth_count;
    }
    for (uint32_t i = 0; i < plinth_count; ++i) {
        const auto &parent = written[i]->document.parent_id;
        if (!parent) continue;
        for (uint32_t j = 0; j < plinth_count; ++j) {
            if (written[j]->id != *parent) continue;
            float *rec = &plinths[i * plinth_vec4s * 4];
            rec[6] = static_cast<float>(j + 1);
            rec[9] = 1;
            break;
        }
    }
}

void Packed::pack_params(double zoom, double cx, double cy, double width, double height, double clock, double dt) {
    params.fill(0);
    double s = view_scale(width, zoom);
    VisibleRect r = visible_rect(zoom, cx, cy, width, height);
    double wide_x = (r.x1 - r.x0) * 0.12, wide_y = (r.y1 - r.y0) * 0.16;
    for (size_t b = 0; b < param_blocks; ++b) {
        const SheetLayer &layer = sheet_layers[b <= block_far ? 0 : b - block_far];
        float *blk = &params[b * param_vec4s * 4];
        Grid g = sheet_grid(layer, s, r);
        put(blk + slot_rect * 4, r.x0, r.y0, r.x1, r.y1);
        put(blk + slot_view * 4, width, height, s, clock);
        put(blk + slot_counts * 4, mass_count, disturbance_count, coupling_count, dt);
        put(blk + slot_layer * 4, layer.row_spacing, layer.step, layer.amplitude, layer.line_alpha);
        put(blk + slot_layer2 * 4, layer.line_width, layer.dz, layer.parallax_x, 1);
        put(blk + slot_grid * 4, g.columns, g.rows, std::max<uint32_t>(mass_count, 1), plinth_count);
        double a = layer.fill_alpha;
        put(blk + slot_fill * 4, layer.fill_r * a / 255, layer.fill_g * a / 255, layer.fill_b * a / 255, a);
        if (b == block_residue) put(blk + slot_field_rect * 4, 0, 0, 1160, 812);
        else put(blk + slot_field_rect * 4, r.x0 - wide_x, r.y0 - wide_y, r.x1 + wide_x, r.y1 + wide_y);
        put(blk + slot_sheet * 4, b < block_far ? 0 : layer.fill_reach, 0, 0, 0);
    }
}

namespace {
// The shader's guard against zero extents and radii.
double non_zero(float v) { return std::fabs(v) < 1e-6f ? (v < 0 ? -1e-6 : 1e-6) : v; }

// Distance from v to the interval [lo, hi].
double outside(double v, double lo, double hi) { return v < lo ? lo - v : v > hi ? v - hi : 0.0; }

struct Span {
    double lo, hi;
};

// Range of a function linear in world position over the rectangle (its corners).
template <class F>
Span linear_range(F f, double x0, double y0, double x1, double y1) {
    double c[4] = {f(x0, y0), f(x1, y0), f(x0, y1), f(x1, y1)};
    return {*std::min_element(c, c + 4), *std::max_element(c, c + 4)};
}

double nearest_to_zero(Span s) { return s.lo <= 0 && s.hi >= 0 ? 0.0 : std::min(std::fabs(s.lo), std::fabs(s.hi)); }

uint32_t capped(float count, uint32_t capacity) {
    if (!(count > 0)) return 0;
    return static_cast<uint32_t>(std::min<double>(count, capacity));
}

// Error budgets of everything a tile leaves off.
// Articulation lies in 0.1…1, where a 16-bit float is never finer than 2^-14; leaving
// out at most 2^-20 there (and 2^-16 of height and shift) keeps even the rounding of
// the baked texels as it was in practice, not only within their precision.
constexpr double height_budget = 1.0 / 65536, artic_budget = 1.0 / 1048576;
// Headroom for the GPU's float arithmetic against these double-precision bounds.
constexpr double slack = 1e-3;
}  // namespace

size_t bake_tile_words(uint32_t width, uint32_t height) {
    size_t tiles = static_cast<size_t>((width + bake_tile - 1) / bake_tile) * ((height + bake_tile - 1) / bake_tile);
    return 4 + tiles * 8;
}

namespace {
// Smallest x >= lo from which the decreasing bound f(x) stays at or below limit (found
// by bisection; f must decrease beyond lo). Infinity when it never gets there by hi.
template <class F>
double reach_below(F f, double limit, double lo, double hi) {
    if (!(f(hi) <= limit)) return INFINITY;
    if (f(lo) <= limit) return lo;
    for (int i = 0; i < 60; ++i) {
        double mid = (lo + hi) / 2;
        (f(mid) <= limit ? hi : lo) = mid;
    }
    return hi;
}

// The world rectangle of tile (tx, ty)'s texel centres in a width × height texture over
// field rectangle fr, widened by a texel against interpolation error (the shader
// interpolates uv = (p + 0.5) / size).
struct TileRect {
    double x0, y0, x1, y1;
};
TileRect tile_rect(const float *fr, uint32_t width, uint32_t height, uint32_t tx, uint32_t ty) {
    auto world_x = [&](double p) { return fr[0] + (double(fr[2]) - fr[0]) * ((p + 0.5) / width); };
    auto world_y = [&](double p) { return fr[1] + (double(fr[3]) - fr[1]) * ((p + 0.5) / height); };
    const double ax = world_x(double(tx) * bake_tile - 1), bx = world_x(std::min((tx + 1) * bake_tile, width));
    const double ay = world_y(double(ty) * bake_tile - 1), by = world_y(std::min((ty + 1) * bake_tile, height));
    return {std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
}

// A coupling's segment and how near a tile must come for it to count.
struct CouplingReach {
    bool always = false, never = false;
    double ax, ay, vx, vy, l2, len;
    double p_reach, off_reach;  // perpendicular (units of 44) and vertical (units of 62) distance
};

CouplingReach coupling_reach(const float *c, const float *masses, double share, bool with_sag) {
    CouplingReach r;
    if (!(c[0] >= 0 && c[1] >= 0 && std::isfinite(c[0]) && std::isfinite(c[1]))) {
        r.always = true;  // indices the shader reads its own way: never left off
        return r;
    }
    const uint32_t fa = std::min<uint32_t>(static_cast<uint32_t>(c[0]), max_masses - 1);
    const uint32_t fb = std::min<uint32_t>(static_cast<uint32_t>(c[1]), max_masses - 1);
    r.ax = masses[fa * 12], r.ay = masses[fa * 12 + 1];
    r.vx = double(masses[fb * 12]) - r.ax, r.vy = double(masses[fb * 12 + 1]) - r.ay;
    r.l2 = r.vx * r.vx + r.vy * r.vy;
    if (r.l2 < 1 - slack) {
        r.never = true;  // the formulas skip couplings shorter than 1
        return r;
    }
    if (!(r.l2 > 0) || !std::isfinite(r.l2)) {
        r.always = true;
        return r;
    }
    r.len = std::sqrt(r.l2);
    const double e = std::fabs(double(c[2]));
    if (!std::isfinite(e)) {
        r.always = true;
        return r;
    }
    if (with_sag) {
        // Ridge, flanks and memory (residue at most 4); the sag and its memory.
        r.p_reach = reach_below([&](double p) { return 48 * e * std::exp(-p * p) + 36 * std::exp(-1.4 * p * p); },
                                share, 0, 64);
        r.off_reach = reach_below([&](double o) { return (26.04 * e + 40) * o * std::exp(-o * o); }, share,
                                  std::sqrt(0.5), 64);
    } else {
        // The residue's deposit.
        r.p_reach = reach_below([&](double p) { return e * std::exp(-1.4 * p * p); }, share, 0, 64);
        r.off_reach = 0;
    }
    return r;
}

bool coupling_reaches(const CouplingReach &r, double x0, double y0, double x1, double y1, bool with_sag) {
    if (r.always) return true;
    if (r.never) return false;
    const Span u = linear_range([&](double x, double y) { return ((x - r.ax) * r.vx + (y - r.ay) * r.vy) / r.l2; },
                                x0, y0, x1, y1);
    // Outside u in -0.05…1.05 the formulas add nothing.
    if (u.hi < -0.05 - slack || u.lo > 1.05 + slack) return false;
    const double p = nearest_to_zero(linear_range(
                         [&](double x, double y) { return (r.vx * (y - r.ay) - r.vy * (x - r.ax)) / r.len; }, x0, y0,
                         x1, y1)) / 44 * (1 - slack);
    if (p < r.p_reach) return true;
    if (!with_sag) return false;
    const double off = nearest_to_zero(linear_range(
                           [&](double x, double y) {
                               return y - r.ay - r.vy * ((x - r.ax) * r.vx + (y - r.ay) * r.vy) / r.l2;
                           },
                           x0, y0, x1, y1)) / 62 * (1 - slack);
    return off < r.off_reach;
}
}  // namespace

std::array<uint32_t, max_plinths> keel_relations(const float *plinths, uint32_t count) {
    std::array<uint32_t, max_plinths> related{};
    count = std::min<uint32_t>(count, max_plinths);
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t j = 0; j < count; ++j)
            if (plinths[i * 12 + 6] == static_cast<float>(j + 1) || plinths[j * 12 + 6] == static_cast<float>(i + 1))
                related[i] |= 1u << j;
    return related;
}

namespace {
// The keel acts on pairs of plinths that are not parent and child: a plinth with no
// such partner in the tile adds nothing there and is left off.
uint32_t keel_partners(uint32_t keel, const std::array<uint32_t, max_plinths> &related) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < max_plinths; ++i)
        if ((keel >> i & 1u) && (keel & ~related[i] & ~(1u << i))) kept |= 1u << i;
    return kept;
}
}  // namespace

void pack_bake_tiles(const float *block, const float *masses, const float *disturbances, const float *couplings,
                     const float *plinths, uint32_t width, uint32_t height, std::vector<uint32_t> &words) {
    width = std::max(width, 1u);
    height = std::max(height, 1u);
    const float *counts = block + slot_counts * 4, *grid = block + slot_grid * 4, *fr = block + slot_field_rect * 4;
    const uint32_t dn = capped(counts[1], max_disturbances), cn = capped(counts[2], max_couplings),
                   pn = capped(grid[3], max_plinths);
    const uint32_t across = (width + bake_tile - 1) / bake_tile, down = (height + bake_tile - 1) / bake_tile;
    words.assign(4 + static_cast<size_t>(across) * down * 8, 0);
    words[0] = bake_tile;
    words[1] = across;
    words[2] = down;

    // Largest articulation magnitude in play: bounds how far one weight can move the blend.
    double artic_scale = 1;
    for (uint32_t i = 0; i < dn; ++i)
        if (disturbances[i * 12 + 7] > 0.001f) artic_scale = std::max(artic_scale, std::fabs(double(disturbances[i * 12 + 8])));
    for (uint32_t i = 0; i < pn; ++i)
        if (plinths[i * 12 + 4] > 0.01f) artic_scale = std::max(artic_scale, std::fabs(double(plinths[i * 12 + 5])));
    // A weight w moves (num + 0.35) / den by at most w × 2 × artic_scale / 0.35.
    const double artic_weight = artic_budget / (max_disturbances + max_plinths) * 0.35 / (2 * artic_scale);
    // Height and shift: couplings, rims and benches share the budget.
    const double height_share = height_budget / (max_couplings + max_plinths);
    // Largest q = exponent of an articulation weight e^-q × scale that still counts.
    auto weight_reach = [&](double scale) {
        double q = std::log(std::fabs(scale) / artic_weight) / (1 - slack);
        return std::isnan(q) ? INFINITY : q;
    };

    // Per disturbance, in d2 = dx² + (1.5 dy)² from its centre: how far height and articulation reach.
    struct DisturbanceReach {
        double x, y, height_d2, artic_d2;  // negative: never
    };
    std::vector<DisturbanceReach> dr(dn);
    for (uint32_t i = 0; i < dn; ++i) {
        const float *d = &disturbances[i * 12];
        const double radius = non_zero(d[2]);
        dr[i] = {d[0], d[1], -1, -1};
        // Height: the formulas skip amplitude <= 0.01 and anything beyond 4 radii.
        if (!(d[3] <= 0.01f) && !(radius < 0)) {
            const double limit = 4 * radius * (1 + slack) + slack;
            dr[i].height_d2 = std::isfinite(limit) ? limit * limit : INFINITY;
        }
        // Articulation: weight e^-q × energy with q = d2 / (2 radius)², skipped at energy <= 0.001.
        if (!(d[7] <= 0.001f)) dr[i].artic_d2 = weight_reach(d[7]) * 4 * radius * radius;
        if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || std::isnan(dr[i].artic_d2)) dr[i].artic_d2 = INFINITY;
    }

    std::vector<CouplingReach> cr(cn);
    for (uint32_t i = 0; i < cn; ++i) cr[i] = coupling_reach(&couplings[i * 4], masses, height_share, true);

    // Per plinth, in r2 (squared distance in extents): keel, articulation, and its ring.
    struct PlinthReach {
        double x, y, ex, ey, keel_r2, artic_r2;
        bool has_ring;
        double ring, width, ring_gap2;
    };
    const std::array<uint32_t, max_plinths> related = keel_relations(plinths, pn);
    std::vector<PlinthReach> pr(pn);
    for (uint32_t i = 0; i < pn; ++i) {
        const float *pl = &plinths[i * 12];
        PlinthReach &r = pr[i];
        r.x = pl[0], r.y = pl[1];
        r.ex = std::fabs(non_zero(pl[2])), r.ey = std::fabs(non_zero(pl[3]));
        const double presence = pl[4];
        // Keel: a plinth takes part only where its level (presence / (1 + r2^2.6)) reaches 0.02.
        const double c = presence / (0.02 * (1 - slack)) - 1;
        r.keel_r2 = std::isnan(c) ? INFINITY : c < 0 ? -1 : std::pow(c, 1 / 2.6);
        // Articulation: weight e^-q × presence × 0.8 with q = r2 / 1.3², skipped at presence <= 0.01.
        r.artic_r2 = pl[4] <= 0.01f ? -1 : weight_reach(presence * 0.8) * 1.69;
        // Rim of an empty plinth (around r = 1) or bench (around r = 0.78, shoulder > 0.02).
        const bool empty = pl[7] > 0.5f;
        r.has_ring = empty || pl[8] > 0.02f;
        r.ring = empty ? 1.0 : 0.78;
        r.width = empty ? 0.3 : 0.13;
        const double scale = empty ? 4.5 * std::fabs(presence)
                                   : (pl[9] > 0.5f ? 13.0 : 17.0) * std::fabs(presence) * 0.3 * std::fabs(double(pl[8]));
        const double g = std::log(scale / height_share);
        r.ring_gap2 = std::isnan(g) ? INFINITY : g;
        if (!std::isfinite(r.x) || !std::isfinite(r.y)) r.keel_r2 = r.artic_r2 = r.ring_gap2 = INFINITY;
    }

    static_assert(max_disturbances <= 64 && max_couplings <= 16 && max_plinths <= 16, "tile masks hold every record");
    for (uint32_t ty = 0; ty < down; ++ty)
        for (uint32_t tx = 0; tx < across; ++tx) {
            const auto [x0, y0, x1, y1] = tile_rect(fr, width, height, tx, ty);
            uint32_t *mask = &words[4 + 8 * (static_cast<size_t>(ty) * across + tx)];
            auto set = [&](size_t word, uint32_t bit) { mask[word + bit / 32] |= 1u << (bit % 32); };

            for (uint32_t i = 0; i < dn; ++i) {
                const double dx = outside(dr[i].x, x0, x1), dy = outside(dr[i].y, y0, y1) * 1.5;
                const double d2 = dx * dx + dy * dy;
                if (!(d2 > dr[i].height_d2)) set(0, i);
                if (!(d2 > dr[i].artic_d2)) set(2, i);
            }
            for (uint32_t i = 0; i < cn; ++i)
                if (coupling_reaches(cr[i], x0, y0, x1, y1, true)) set(4, i);
            for (uint32_t i = 0; i < pn; ++i) {
                const PlinthReach &r = pr[i];
                const double dx = outside(r.x, x0, x1) / r.ex, dy = outside(r.y, y0, y1) / r.ey;
                const double r2 = dx * dx + dy * dy;
                if (!(std::max(r2, 0.00001) > r.keel_r2)) set(4, 16 + i);
                if (!(r2 > r.artic_r2)) set(5, i);
                if (r.has_ring) {
                    const double fx = std::max(std::fabs(r.x - x0), std::fabs(r.x - x1)) / r.ex;
                    const double fy = std::max(std::fabs(r.y - y0), std::fabs(r.y - y1)) / r.ey;
                    const double r_lo = std::sqrt(r2), r_hi = std::sqrt(fx * fx + fy * fy);
                    const double gap = std::max(0.0, std::max(r_lo - r.ring, r.ring - r_hi)) / r.width * (1 - slack);
                    if (!(gap * gap >= r.ring_gap2)) set(5, 16 + i);
                }
            }
            mask[4] = (mask[4] & 0xffffu) | keel_partners(mask[4] >> 16, related) << 16;
        }
}

size_t residue_tile_words(uint32_t width, uint32_t height) {
    size_t tiles = static_cast<size_t>((width + bake_tile - 1) / bake_tile) * ((height + bake_tile - 1) / bake_tile);
    return 4 + tiles * 4;
}

void pack_residue_tiles(const float *block, const float *masses, const float *disturbances, const float *couplings,
                        uint32_t width, uint32_t height, std::vector<uint32_t> &words) {
    width = std::max(width, 1u);
    height = std::max(height, 1u);
    const float *counts = block + slot_counts * 4, *fr = block + slot_field_rect * 4;
    const uint32_t dn = capped(counts[1], max_disturbances), cn = capped(counts[2], max_couplings);
    const uint32_t across = (width + bake_tile - 1) / bake_tile, down = (height + bake_tile - 1) / bake_tile;
    words.assign(4 + static_cast<size_t>(across) * down * 4, 0);
    words[0] = bake_tile;
    words[1] = across;
    words[2] = down;
    // A coupling's deposit below this is nothing the residue (at most 4, 16-bit) can hold.
    constexpr double deposit_floor = 1.0 / (1 << 24);

    std::vector<CouplingReach> cr(cn);
    for (uint32_t i = 0; i < cn; ++i) cr[i] = coupling_reach(&couplings[i * 4], masses, deposit_floor, false);
    for (uint32_t ty = 0; ty < down; ++ty)
        for (uint32_t tx = 0; tx < across; ++tx) {
            const auto [x0, y0, x1, y1] = tile_rect(fr, width, height, tx, ty);
            uint32_t *mask = &words[4 + 4 * (static_cast<size_t>(ty) * across + tx)];
            for (uint32_t i = 0; i < dn; ++i) {
                const float *d = &disturbances[i * 12];
                const double radius = non_zero(d[2]);
                // The step skips energy <= 0.001 and anything beyond 2.4 radii.
                if (d[7] <= 0.001f || radius < 0) continue;
                const double near = std::hypot(outside(d[0], x0, x1), outside(d[1], y0, y1) * 1.5);
                if (!(near > 2.4 * radius * (1 + slack) + slack)) mask[i / 32] |= 1u << (i % 32);
            }
            for (uint32_t i = 0; i < cn; ++i)
                if (coupling_reaches(cr[i], x0, y0, x1, y1, false)) mask[2] |= 1u << i;
        }
}

}  // namespace field
