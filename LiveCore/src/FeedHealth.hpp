#pragma once
// The feed's reading: a pure function of an evidence snapshot and the uptime.
// The feed itself never decides what is shown; this does, the same way every time.
#include <cstdint>
#include <string>

#include "FeedEvidence.hpp"
#include "FeedReading.hpp"

namespace tarsel::FeedHealth {

// A live field older than this is stale.
inline constexpr double staleAfter = 15.0;
// How long a health ping waits for its answer; added to the measured silence when reported.
inline constexpr double silentAfter = 3.0;
// A serving Core must answer a first health ping within this time.
inline constexpr double firstReplyWithin = 4.0;
// Failed rounds in a row that make the Core count as not answering.
inline constexpr std::int64_t failuresBeforeError = 3;

// The reading of `evidence` at uptime `now` (seconds).
FeedReading read(const FeedEvidence &evidence, double now);

// "12 S", "3 MIN", "2 H": an age in the readout's units.
std::string ago(double seconds);

}  // namespace tarsel::FeedHealth
