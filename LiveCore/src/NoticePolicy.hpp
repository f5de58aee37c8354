#pragma once
// Decides which notices are due from the feed's reading and the latest observation,
// and remembers what it announced so each episode is announced once.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FeedReading.hpp"
#include "Notice.hpp"
#include "records/CoreObservation.hpp"

namespace tarsel {

struct NoticePolicy {
    // A source must have been failing for longer than this (seconds).
    static constexpr double sourceAfter = 600.0;
    // A core error must last at least this long (seconds).
    static constexpr double coreAfter = 2.0;

    std::optional<double> coreSince;       // uptime when the current core-error episode began
    bool coreNotified = false;
    std::set<std::string> sourcesNotified;  // source id + "@" + failure start in whole ms

    // The notices due now, in order. `now` is uptime seconds, `wall` the current date.
    std::vector<Notice> notices(const FeedReading &reading, const std::optional<CoreObservation> &observation,
                                double now, std::chrono::system_clock::time_point wall);

    bool operator==(const NoticePolicy &) const = default;
};

}  // namespace tarsel
