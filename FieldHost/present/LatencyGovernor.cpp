/*
 * Counts consecutive late presentations and, after twelve, arms one skip that the render thread
 * consumes with takeSkip. Each armed skip makes note ignore the next backOff_ reports and doubles
 * backOff_ up to 3600. A run of 600 on-time frames resets it to 30. Every field is read and
 * written under lock_.
 */
#include "present/LatencyGovernor.hpp"

#include <algorithm>

namespace tarsel {

void LatencyGovernor::note(double presented, double expected, double period) {
    // Unshown frames report 0; any non-positive or NaN input returns before locking and leaves
    // both streaks untouched.
    if (!(presented > 0 && expected > 0 && period > 0)) return;
    std::lock_guard guard(lock_);
    if (!enabled_) return;
    if (holdOff_ >= 1) {
        --holdOff_;
        return;
    }
    // Late means more than half a period past expected: at 60 Hz (period about 16.7 ms), 9 ms late
    // counts and 8 ms does not.
    if (presented - expected > period * 0.5) {
        ++lateStreak_;
        onTimeStreak_ = 0;
        if (lateStreak_ >= lateFramesBeforeSkip) {
            skipPending_ = true;
            lateStreak_ = 0;
            holdOff_ = backOff_;
            // Successive hold-offs run 30, 60, 120 … 1920, then 3840 is capped to 3600.
            backOff_ = std::min(backOff_ * 2, maxBackOff);
        }
    } else {
        lateStreak_ = 0;
        if (++onTimeStreak_ >= onTimeFramesToReset) backOff_ = initialBackOff;
    }
}

bool LatencyGovernor::takeSkip() {
    std::lock_guard guard(lock_);
    // The pending skip is consumed once; a second call before another skip is armed returns false.
    if (!skipPending_) return false;
    skipPending_ = false;
    ++skips_;
    return true;
}

int LatencyGovernor::skips() const {
    std::lock_guard guard(lock_);
    return skips_;
}

bool LatencyGovernor::enabled() const {
    std::lock_guard guard(lock_);
    return enabled_;
}

void LatencyGovernor::setEnabled(bool enabled) {
    std::lock_guard guard(lock_);
    enabled_ = enabled;
}

int LatencyGovernor::backOff() const {
    std::lock_guard guard(lock_);
    return backOff_;
}

bool LatencyGovernor::skipPending() const {
    std::lock_guard guard(lock_);
    return skipPending_;
}

}  // namespace tarsel
