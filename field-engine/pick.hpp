#pragma once
// What lies under a world point: disturbances (nearest), couplings, masses, strata.
#include <optional>
#include <string>

#include "landscape.hpp"

namespace field {

enum class HitKind : uint32_t { none = 0, disturbance = 1, coupling = 2, mass = 3, stratum = 4 };

struct Hit {
    HitKind kind = HitKind::none;
    std::string id;
    double x = 0, y = 0;
};

std::optional<Hit> hit_test(const Landscape &doc, double x, double y);

}  // namespace field
