#pragma once
// The log file shared with the Core: the app's own lines and the rotation before a launch.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarsel {

// Above this size the log is moved aside before the next launch.
inline constexpr std::uintmax_t kLogRotateAbove = 5'000'000;

// "2026-03-01T09:30:05Z": ISO 8601 in UTC, whole seconds.
std::string iso8601(std::chrono::system_clock::time_point when);

// "[Tarsel app] " + time stamp + " " + text + line feed. Line breaks inside the
// text become spaces, so one call is always one line of the log.
std::string appLogLine(std::string_view text, std::chrono::system_clock::time_point when);

// Appends one app line to the log, creating the file (owner-only) when missing.
// Failures are ignored: the log is never worth failing for.
void appendAppLog(const std::filesystem::path &log, std::string_view text);
// The same, but only to a log that exists already: before any Core has run there is
// nothing to append to, and that is not worth creating or reporting.
void appendAppLogIfPresent(const std::filesystem::path &log, std::string_view text);

// Opens the log for appending, creating it owner-only; -1 when it cannot be opened.
int openLogForAppend(const std::filesystem::path &log);

// Before each launch: make the log's directory, move a log above `rotateAbove`
// bytes to the same name with ".1" added (replacing an older one), and make sure
// the log exists.
void prepareLog(const std::filesystem::path &log, std::uintmax_t rotateAbove = kLogRotateAbove);

}  // namespace tarsel
