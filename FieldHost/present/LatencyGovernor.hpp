#pragma once
// Trades one dropped frame for lower latency when presentations keep arriving late,
// backing off exponentially so a machine that is simply slow does not drop frames
// continually. Shared between the render thread (takeSkip) and whoever learns that a
// frame was presented (note); every field is under one lock.
#include <mutex>

namespace tarsel {

class LatencyGovernor {
public:
    static constexpr int lateFramesBeforeSkip = 12;
    static constexpr int initialBackOff = 30;
    static constexpr int maxBackOff = 3600;
    static constexpr int onTimeFramesToReset = 600;

    // One presented frame; times in seconds on the media clock. A frame never shown reports 0.
    void note(double presented, double expected, double period);
    // Whether one frame is to be dropped now; counts the skip when it is.
    bool takeSkip();
    int skips() const;
    bool enabled() const;
    void setEnabled(bool enabled);

    // For observing the back-off from tests and benchmarks.
    int backOff() const;
    bool skipPending() const;

private:
    mutable std::mutex lock_;
    int lateStreak_ = 0;
    int onTimeStreak_ = 0;
    int holdOff_ = 0;
    int backOff_ = initialBackOff;
    bool skipPending_ = false;
    int skips_ = 0;
    bool enabled_ = true;
};

}  // namespace tarsel
