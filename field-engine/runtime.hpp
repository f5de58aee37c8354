#pragma once
// The FIELD's animation state: documents jump every few seconds, the picture must not.
// Disturbances and plinths ease toward the latest document's values; masses,
// couplings and strata are packed straight from the document.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "landscape.hpp"

namespace field {

struct DisturbanceState {
    double energy = 0;
    double energy_target = 0;
    double status_since = 0;  // ms since the epoch, from the document
    uint64_t generation = 0;
    double extent = 0;
    double extent_target = 0;
    Status status = Status::running;
    // Engine clock at the sync that first saw the current status, and the
    // document's age of that status then; together they give the failure age.
    double status_seen_clock = 0;
    double status_age_at_sync = 0;
};

struct PlinthState {
    std::string id;
    Plinth document;
    double presence = 0;
    double presence_target = 0;
    double x = 0, y = 0, extent_x = 0, extent_y = 0;
    double target_x = 0, target_y = 0, target_extent_x = 0, target_extent_y = 0;
    uint64_t generation = 0;
};

class Runtime {
public:
    // Merges a newly accepted document; `clock` is the engine clock at the merge.
    void sync(const Landscape &doc, double clock);
    // Advances one frame; dt already clamped to 0…0.1, clock after adding dt.
    void step(double dt, double clock);

    // Seconds since the disturbance's status became what it is, at least 0.
    static double status_age(const DisturbanceState &s, double clock);

    const std::vector<PlinthState> &plinths() const { return plinths_; }
    const std::unordered_map<std::string, DisturbanceState> &disturbances() const { return disturbances_; }
    uint64_t generation() const { return generation_; }

private:
    std::vector<PlinthState> plinths_;
    std::unordered_map<std::string, DisturbanceState> disturbances_;
    uint64_t generation_ = 0;
};

}  // namespace field
