/*
 * Finds what lies under a world point by trying four kinds of record in a fixed priority:
 * disturbances, then couplings, then masses, then strata. The first kind that yields a hit is
 * returned. Disturbance and coupling distances go through weighted, which stretches vertical
 * offsets by 1.5. Disturbances take the nearest in reach, couplings and masses the first in
 * document order, and strata the narrowest span in the lane under the point. Each hit carries the
 * record's id and a point: the record's position, the projection onto the coupling, or the query
 * point itself for strata.
 */
#include "pick.hpp"

#include <algorithm>
#include <cmath>

namespace field {

namespace {
// Vertical offsets weigh 1.5: disturbances are drawn wider than tall.
double weighted(double dx, double dy) { return std::hypot(dx, dy * 1.5); }

// Returns the first mass with this id in document order, or null when none matches; a later mass
// with the same id is never reached.
const Mass *first_mass(const Landscape &doc, const std::string &id) {
    for (const auto &m : doc.masses)
        if (m.id == id) return &m;
    return nullptr;
}

std::optional<Hit> disturbance_hit(const Landscape &doc, double x, double y) {
    const Disturbance *best = nullptr;
    double best_d = 0;
    for (const auto &d : doc.disturbances) {
        double dist = weighted(x - d.x, y - d.y);
        // Reach grows with extent: extent 1 gives (44 + 30) × 1.3 = 96.2 weighted units, and
        // extent 0 still gives 39. Only a strictly nearer disturbance replaces the best, so on a
        // tie the earlier one stays.
        if (dist < (d.extent * 44 + 30) * 1.3 && (!best || dist < best_d)) {
            best = &d;
            best_d = dist;
        }
    }
    if (!best) return std::nullopt;
    return Hit{HitKind::disturbance, best->id, best->x, best->y};
}

std::optional<Hit> coupling_hit(const Landscape &doc, double x, double y) {
    for (const auto &c : doc.couplings) {
        const Mass *a = first_mass(doc, c.from_mass_id), *b = first_mass(doc, c.to_mass_id);
        // A coupling with a missing mass is skipped, and so is one whose masses share a spot,
        // which also keeps the length below from being zero.
        if (!a || !b || (a->x == b->x && a->y == b->y)) continue;
        double dx = b->x - a->x, dy = b->y - a->y;
        // t is the point's projection along a→b as a fraction of the span: 0 at a, 1 at b.
        double t = ((x - a->x) * dx + (y - a->y) * dy) / (dx * dx + dy * dy);
        // The last 5% at each end is left to the masses, which are tested after couplings.
        if (t < 0.05 || t > 0.95) continue;
        double px = a->x + dx * t, py = a->y + dy * t;
        if (weighted(x - px, y - py) < 50) return Hit{HitKind::coupling, c.id, px, py};
    }
    return std::nullopt;
}

std::optional<Hit> mass_hit(const Landscape &doc, double x, double y) {
    for (const auto &m : doc.masses) {
        // Coordinates relative to the mass's ellipse, so 1.1 accepts points out to about 1.05
        // times its extents.
        double nx = (x - m.x) / m.extent_x, ny = (y - m.y) / m.extent_y;
        if (nx * nx + ny * ny < 1.1) return Hit{HitKind::mass, m.id, m.x, m.y};
    }
    return std::nullopt;
}

std::optional<Hit> stratum_hit(const Landscape &doc, double x, double y) {
    // Strata sit in the band from y 812 to 1172, 360 units tall, with one lane per mass and at
    // least one lane.
    if (y < 812 || y > 1172 || doc.strata.empty()) return std::nullopt;
    double lanes = std::max<double>(doc.masses.size(), 1);
    // Example: 4 masses give 90-unit lanes, so y = 1000 lands in lane floor(188 / 90) = 2; the min
    // keeps y = 1172 in the last lane rather than one past it.
    double lane = std::min(lanes - 1, std::floor((y - 812) / (360 / lanes)));
    double w = x / 1160;
    const Stratum *best = nullptr;
    double best_width = 0;
    for (const auto &s : doc.strata) {
        if (s.lane != lane) continue;
        // Each span is widened to at least 3 of the 1160 units and given 4 units of slack on each
        // side; the narrowest span containing the point wins, so a short run lying over a long one
        // can still be picked.
        double width = std::max(s.end_fraction - s.start_fraction, 3.0 / 1160);
        if (w < s.start_fraction - 4.0 / 1160 || w > s.start_fraction + width + 4.0 / 1160) continue;
        if (!best || width < best_width) {
            best = &s;
            best_width = width;
        }
    }
    if (!best) return std::nullopt;
    return Hit{HitKind::stratum, best->id, x, y};
}
}  // namespace

// The order sets the priority: a point over both a disturbance and its mass returns the
// disturbance.
std::optional<Hit> hit_test(const Landscape &doc, double x, double y) {
    if (auto h = disturbance_hit(doc, x, y)) return h;
    if (auto h = coupling_hit(doc, x, y)) return h;
    if (auto h = mass_hit(doc, x, y)) return h;
    return stratum_hit(doc, x, y);
}

}  // namespace field
