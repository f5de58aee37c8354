#pragma once
// The residual projection ("TSLR"): what the sheet draws, as compact screen-space
// polylines per layer plus the visible cores. Drawing data only, never landscape meaning.
#include <array>
#include <cstdint>
#include <vector>

#include "gpu.hpp"
#include "pack.hpp"

namespace field {

// Sampled rows per layer: ⌈rows / 2⌉ of each sheet layer's grid, at most 256.
ResidualRows residual_rows(const Packed &packed);

// Builds the byte format from the projected points of the three layers.
std::vector<uint8_t> encode_residual(const Packed &packed, const std::array<std::vector<ResidualPoint>, 3> &points,
                                     double viewport_width, double viewport_height);

// A core's colour and pulse weight at the engine clock, as the core program computes them.
struct CoreLook {
    uint8_t r, g, b;
    double radius, weight;
};
CoreLook core_look(const float *disturbance_record, double scale, double clock);

}  // namespace field
