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

}  // namespace field
