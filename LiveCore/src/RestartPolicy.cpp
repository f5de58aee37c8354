/*
 * Computes restart pauses for a Core that stops unexpectedly: recordStop counts stops within the
 * window, and pauseAfter doubles the pause per stop until giving up.
 */
#include "RestartPolicy.hpp"

#include <algorithm>
#include <cmath>

namespace tarsel {

int RestartPolicy::recordStop(std::vector<Clock::time_point> &stops, Clock::time_point now) const {
    std::erase_if(stops, [&](Clock::time_point t) { return now - t >= window; });
    stops.push_back(now);
    return static_cast<int>(stops.size());
}

std::optional<RestartPolicy::Seconds> RestartPolicy::pauseAfter(int n) const {
    if (n >= giveUpAt) return std::nullopt;
    // n of 0 or 1 gives unit, 3 gives 4 × unit, and with the defaults 6 or more gives none.
    return unit * std::ldexp(1.0, std::max(n, 1) - 1);
}

}  // namespace tarsel
