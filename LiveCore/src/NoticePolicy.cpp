/*
 * Turns a feed reading and the Core's list of failing sources into notices, each episode announced
 * once. A core error is announced after it has lasted coreAfter seconds of uptime and not again
 * until the state leaves coreError. Each failing source is keyed by its id and failure start,
 * announced once that start is more than sourceAfter seconds in the past, and its key is dropped
 * when the id no longer appears, so a new failure of the same source is announced afresh.
 */
#include "NoticePolicy.hpp"

#include <cmath>
#include <cstdio>
#include <map>

#include "LocalTimeText.hpp"
#include "TextCase.hpp"

namespace tarsel {
namespace {

// The integer part of a time in ms, exact for any finite value (no overflow on odd input).
std::string wholeMillisText(double millis) {
    // %.0f of a finite double has at most 309 integer digits plus a sign, so 400 bytes always hold
    // it; adding 0.0 turns -0 into 0.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(millis) + 0.0);
    return buffer;
}

bool startsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::vector<Notice> NoticePolicy::notices(const FeedReading &reading,
                                          const std::optional<CoreObservation> &observation, double now,
                                          std::chrono::system_clock::time_point wall) {
    if (reading.state == FeedState::coreError) {
        if (!coreSince) coreSince = now;
        // The episode starts at the first coreError reading; e.g. first seen at uptime 10.0, the
        // notice comes with the first call at 12.0 or later.
        if (!coreNotified && now - *coreSince >= coreAfter) {
            coreNotified = true;
            std::string subject = "core error";
            // The first failed span names the problem, lower-cased; without one the subject stays
            // "core error".
            for (const auto &span : reading.spans) {
                if (span.failed) {
                    subject = unicodeLower(span.text);
                    break;
                }
            }
            return {Notice{"core-error", "FIELD unavailable — " + subject, reading.detail}};
        }
        return {};
    }

    // Any other state ends the core episode, so a later coreError waits coreAfter again.
    coreSince.reset();
    coreNotified = false;

    static const std::map<std::string, CoreObservation::Failing> kNone;
    // An empty static map stands in when there is no observation or no failing list, so the loop
    // and the pruning below run on nothing.
    const auto &failing = observation && observation->failing ? *observation->failing : kNone;
    // Whole milliseconds, like the Core's times: a double of nanoseconds rounds up often
    // enough to announce a source failing exactly as long as the delay.
    const double wallMillis =
        double(std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count());

    std::vector<Notice> due;
    for (const auto &[id, entry] : failing) {  // std::map: ascending order of id
        if (!entry.since || !std::isfinite(*entry.since)) continue;
        const double since = *entry.since;
        // A new `since` for the same id gives a new key, so a source that recovers and fails again
        // is announced again.
        std::string key = id + "@" + wholeMillisText(since);
        // Strictly longer than sourceAfter: with sourceAfter 600, a failure 600,000 ms old is not
        // due and one 600,001 ms old is.
        if (wallMillis - since > sourceAfter * 1000.0 && !sourcesNotified.contains(key)) {
            sourcesNotified.insert(key);
            std::string rounds = entry.rounds == 1 ? "1 round" : std::to_string(entry.rounds) + " rounds";
            due.push_back(Notice{"source-" + id, "Source failing — " + id,
                                 "Unreadable for " + rounds + " since " + localHoursMinutesText(since) +
                                     ". FIELD continues."});
        }
    }

    // Drops keys whose id is no longer failing; a key kept for a failing id with a new `since`
    // stays until that id stops failing.
    std::erase_if(sourcesNotified, [&](const std::string &key) {
        for (const auto &[id, entry] : failing)
            if (startsWith(key, id + "@")) return false;
        return true;
    });
    return due;
}

}  // namespace tarsel
