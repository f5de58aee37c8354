/*
 * Keeps eased copies of the disturbances and plinths so that jumps between documents become smooth
 * fades. sync merges a document by id: new records start at zero energy or presence and fade in.
 * Records the document no longer has get a target of zero and are dropped once they have faded
 * below 0.002. step, called each frame, moves every value toward its target and shapes a failed
 * disturbance's energy by the age status_age derives from what sync stored.
 */
#include "runtime.hpp"

#include <algorithm>
#include <cmath>

namespace field {

// The failure age is formed from the document's own clock: at each sync the
// status's age is (document "time" − "statusSince") / 1000 s, and from then on it
// grows with the engine clock. A document without a usable time (0, or earlier
// than the status) counts the age from the sync that first saw the status, so a
// fresh failure always flickers from its start instead of appearing already faded.
void Runtime::sync(const Landscape &doc, double clock) {
    // Each sync stamps a new generation; a record left with an older stamp was absent from this
    // document.
    generation_ += 1;
    for (const auto &d : doc.disturbances) {
        auto [it, inserted] = disturbances_.try_emplace(d.id);
        auto &s = it->second;
        // Only a new disturbance sets its extent straight to the target, so it does not grow from
        // nothing; its energy starts at 0 so it fades in.
        if (inserted) {
            s.energy = 0;
            s.extent = d.extent;
        }
        // Example: time 10500 ms and status_since 10000 ms give an age of 0.5 s; a time of 0 or
        // one earlier than status_since gives 0.
        double document_age = doc.time > 0 && doc.time >= d.status_since ? (doc.time - d.status_since) / 1000.0 : 0;
        // The age is rebased only when the status or its start changes, so repeated syncs of an
        // unchanged failure do not restart its flicker.
        if (inserted || s.status != d.status || s.status_since != d.status_since) {
            s.status_seen_clock = clock;
            s.status_age_at_sync = document_age;
        }
        s.energy_target = d.energy;
        s.status = d.status;
        s.status_since = d.status_since;
        s.extent_target = d.extent;
        s.generation = generation_;
    }
    // A disturbance missing from this document fades toward 0 and is removed only under 0.002; one
    // that returns before then keeps its current energy.
    for (auto it = disturbances_.begin(); it != disturbances_.end();) {
        auto &s = it->second;
        if (s.generation != generation_) {
            s.energy_target = 0;
            if (s.energy < 0.002) {
                it = disturbances_.erase(it);
                continue;
            }
        }
        ++it;
    }

    // A known plinth keeps its eased position and takes only new targets; a new one starts at its
    // target position and size with presence 0, so it appears by fading in rather than by sliding.
    for (const auto &p : doc.plinths) {
        auto it = std::find_if(plinths_.begin(), plinths_.end(), [&](const PlinthState &s) { return s.id == p.id; });
        if (it != plinths_.end()) {
            it->document = p;
            it->presence_target = p.presence;
            it->target_x = p.x;
            it->target_y = p.y;
            it->target_extent_x = p.extent_x;
            it->target_extent_y = p.extent_y;
            it->generation = generation_;
        } else {
            PlinthState s;
            s.id = p.id;
            s.document = p;
            s.presence = 0;
            s.presence_target = p.presence;
            s.x = s.target_x = p.x;
            s.y = s.target_y = p.y;
            s.extent_x = s.target_extent_x = p.extent_x;
            s.extent_y = s.target_extent_y = p.extent_y;
            s.generation = generation_;
            plinths_.push_back(std::move(s));
        }
    }
    for (auto &s : plinths_)
        if (s.generation != generation_) s.presence_target = 0;
    // As with disturbances, an absent plinth is removed only after fading under 0.002; erase_if
    // keeps the order of the rest.
    std::erase_if(plinths_, [&](const PlinthState &s) { return s.generation != generation_ && s.presence < 0.002; });
}

double Runtime::status_age(const DisturbanceState &s, double clock) {
    // Example: a document age of 0.5 s at a sync at clock 20 gives 0.5 + (21 − 20) = 1.5 s at
    // clock 21; the max stops a clock earlier than the sync's from giving a negative age.
    return std::max(0.0, s.status_age_at_sync + (clock - s.status_seen_clock));
}

namespace {
// Covers the fraction 1 − e^(−rate·dt) of the gap, so for a fixed target two steps of dt land
// where one step of 2·dt would. Example: rate 2.6 and dt 0.1 cover about 23% of the gap.
double ease(double current, double target, double rate, double dt) {
    return current + (target - current) * (1 - std::exp(-rate * dt));
}
}  // namespace

void Runtime::step(double dt, double clock) {
    // Shared rate of 3 per second for extent, plinth position and plinth size.
    double k = 1 - std::exp(-3 * dt);
    for (auto &[id, s] : disturbances_) {
        double e = s.energy_target;
        // A failed disturbance flickers by ±45% at 44 rad/s for its first 1.4 s. It then falls
        // linearly from 22% of its energy at 1.4 s to nothing at 3.6 s.
        if (s.status == Status::failed) {
            double a = status_age(s, clock);
            if (a < 1.4) e = e * (1 + 0.45 * std::sin(44 * a));
            else e = e * std::max(1 - (a - 1.4) / 2.2, 0.0) * 0.22;
        }
        // Rises at rate 2.6 and falls at 1.1, so a disturbance appears faster than it fades.
        s.energy = ease(s.energy, e, e > s.energy ? 2.6 : 1.1, dt);
        // Snaps a nearly faded value to exactly 0 once the target is 0, ending the exponential
        // tail.
        if (s.energy < 0.0005 && e == 0) s.energy = 0;
        s.extent += k * (s.extent_target - s.extent);
    }
    for (auto &s : plinths_) {
        // Presence rises at 1.8 and falls at 0.9.
        s.presence = ease(s.presence, s.presence_target, s.presence_target > s.presence ? 1.8 : 0.9, dt);
        if (s.presence < 0.0005 && s.presence_target == 0) s.presence = 0;
        s.x += k * (s.target_x - s.x);
        s.y += k * (s.target_y - s.y);
        s.extent_x += k * (s.target_extent_x - s.extent_x);
        s.extent_y += k * (s.target_extent_y - s.extent_y);
    }
}

}  // namespace field
