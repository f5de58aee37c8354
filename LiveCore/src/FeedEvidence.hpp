#pragma once
// Everything the feed has learnt about the Core, kept under the feed's lock and
// handed out as copies; the reading is derived from a copy and the time alone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "CoreProcessState.hpp"
#include "records/CoreObservation.hpp"

namespace tarsel {

struct FeedEvidence {
    // Times are monotonic uptime seconds, except lastSuccessWall (a wall-clock date).
    CoreProcessState process;                                   // last state from the supervisor
    std::optional<double> lastSuccess;                          // last round that delivered a landscape
    std::optional<std::chrono::system_clock::time_point> lastSuccessWall;
    std::int64_t consecutiveFailures = 0;                       // since the last success or connect
    std::optional<std::string> lastFailure;                     // the last round's error
    std::optional<std::string> contractRefusal;                 // why the landscape is not used
    std::optional<CoreObservation> observation;
    std::optional<double> lastHealthReply;
    std::optional<double> healthSilentSince;                    // pings failing after an answer
    std::optional<double> servingSince;
    std::string window = "TODAY";                               // of the last delivered landscape
    std::int64_t running = 0;
    std::int64_t waiting = 0;

    bool operator==(const FeedEvidence &) const = default;
};

}  // namespace tarsel
