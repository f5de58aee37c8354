#pragma once
// When an owned Core stops unexpectedly: how long to pause before starting it
// again, and when to give up. Pure, so the schedule can be checked on its own.
#include <chrono>
#include <optional>
#include <vector>

namespace tarsel {

struct RestartPolicy {
    using Clock = std::chrono::steady_clock;
    using Seconds = std::chrono::duration<double>;

    Seconds unit{1.0};      // the first pause; each further stop doubles it
    Seconds window{120.0};  // stops further apart than this never accumulate
    int giveUpAt = 6;       // this many stops within the window: no more restarts

    // Drops the stops `window` or more before `now`, records `now`; answers how
    // many stops the window now holds.
    int recordStop(std::vector<Clock::time_point> &stops, Clock::time_point now) const;

    // The pause before the restart after the n-th stop within the window
    // (unit × 2^(n−1)), or none when it is time to give up.
    std::optional<Seconds> pauseAfter(int n) const;
};

}  // namespace tarsel
