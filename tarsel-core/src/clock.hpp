#pragma once
// Time helpers. The Core's times are milliseconds since 1970 (UTC); days and hours
// are the user's local ones (the TZ of the process).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel::core {

std::int64_t nowMs();

// RFC 3339 / ISO 8601 time stamps as the agents write them
// ("2025-11-30T11:09:33.123Z", "+02:00" offsets too). Nothing for anything else.
std::optional<std::int64_t> parseTimestamp(std::string_view text);

// Local midnight at or before `ms`.
std::int64_t localDayStart(std::int64_t ms);
// Local hour of the day, 0-23.
int localHour(std::int64_t ms);
// "14:05" in local time.
std::string localClock(std::int64_t ms);
// "2026-12-12T14:05:09.123Z": the stamp of a diagnostic line.
std::string isoUtc(std::int64_t ms);

// "42 S", "10 M", "1 H 2 M" style spans for readings ("3H 05M" is too dense to read).
std::string formatDuration(std::int64_t ms);
// "1.2M", "830K", "412".
std::string formatCount(double value);

}  // namespace tarsel::core
