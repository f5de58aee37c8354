#pragma once
// Seconds of monotonic uptime: the one clock of the feed and the notice policy.
namespace tarsel {

// CLOCK_MONOTONIC in seconds; never jumps with the wall clock.
double monotonicSeconds();

}  // namespace tarsel
