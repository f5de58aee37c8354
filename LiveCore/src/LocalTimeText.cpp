/*
 * Formats times as local clock texts and finds local midnight, using localtime_r and mktime.
 * Values in milliseconds pass through wholeSeconds, which refuses non-finite and huge values, then
 * localParts; any step that fails yields the dash instead of a time. startOfLocalDayMillis falls
 * back to the moment's own whole seconds when the calendar conversion fails.
 */
#include "LocalTimeText.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

namespace tarsel {
namespace {

// The text shown whenever a moment cannot be converted.
constexpr const char *kNoTime = "—";

// Whole seconds for a time in ms, or nothing when it is out of any calendar's reach
// (a bad Core value must give a dash, never undefined behaviour).
std::optional<std::time_t> wholeSeconds(double millis) {
    if (!std::isfinite(millis)) return std::nullopt;
    // Floors rather than truncates, so -1,500 ms becomes -2 s, the second that actually contains
    // that instant.
    double seconds = std::floor(millis / 1000.0);
    // Keeps the value well inside time_t's range before the cast, so an absurd value like 1e300
    // gives the dash.
    if (seconds < -1e15 || seconds > 1e15) return std::nullopt;
    return static_cast<std::time_t>(seconds);
}

std::optional<std::tm> localParts(std::optional<std::time_t> seconds) {
    if (!seconds) return std::nullopt;
    std::tm parts{};
    // localtime_r can still fail for a year the calendar cannot hold; that too gives the dash.
    if (!localtime_r(&*seconds, &parts)) return std::nullopt;
    return parts;
}

std::string format(const std::tm &parts, bool withSeconds) {
    char buffer[32];
    if (withSeconds)
        std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
    else
        std::snprintf(buffer, sizeof buffer, "%02d:%02d", parts.tm_hour, parts.tm_min);
    return buffer;
}

// Keeps the fraction of a millisecond; wholeSeconds floors it away later.
double millisOf(std::chrono::system_clock::time_point moment) {
    return std::chrono::duration<double, std::milli>(moment.time_since_epoch()).count();
}

}  // namespace

std::string localClockText(double millisSince1970) {
    auto parts = localParts(wholeSeconds(millisSince1970));
    return parts ? format(*parts, true) : kNoTime;
}

std::string localClockText(std::chrono::system_clock::time_point moment) {
    return localClockText(millisOf(moment));
}

std::string localHoursMinutesText(double millisSince1970) {
    auto parts = localParts(wholeSeconds(millisSince1970));
    return parts ? format(*parts, false) : kNoTime;
}

std::int64_t startOfLocalDayMillis(std::chrono::system_clock::time_point moment) {
    std::time_t now = std::chrono::system_clock::to_time_t(moment);
    std::tm parts{};
    // If the moment cannot be broken into local parts, the moment itself, in whole seconds, stands
    // in for midnight.
    if (!localtime_r(&now, &parts)) return static_cast<std::int64_t>(now) * 1000;
    parts.tm_hour = 0;
    parts.tm_min = 0;
    parts.tm_sec = 0;
    parts.tm_isdst = -1;  // let the calendar decide whether midnight was in summer time
    std::time_t midnight = std::mktime(&parts);
    // mktime's -1 is its failure value; the same fallback applies.
    if (midnight == static_cast<std::time_t>(-1)) return static_cast<std::int64_t>(now) * 1000;
    return static_cast<std::int64_t>(midnight) * 1000;
}

}  // namespace tarsel
