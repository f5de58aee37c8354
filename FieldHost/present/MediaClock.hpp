#pragma once
// The host's frame clock: CLOCK_MONOTONIC seconds, the same clock the engine's
// inputs are stamped with.
#include <ctime>

namespace tarsel {

inline double mediaClock() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace tarsel
