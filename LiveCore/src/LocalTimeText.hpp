#pragma once
// Local-time texts of the readout and the notices, and the start of the local day.
#include <chrono>
#include <cstdint>
#include <string>

namespace tarsel {

// "HH:MM:SS" (24-hour, local time); "—" when the moment cannot be shown.
std::string localClockText(std::chrono::system_clock::time_point moment);
// The same for a time in milliseconds since 1970.
std::string localClockText(double millisSince1970);
// "HH:MM" (24-hour, local time) of a time in milliseconds since 1970; "—" when it cannot be shown.
std::string localHoursMinutesText(double millisSince1970);
// Local midnight of the day containing `moment`, in milliseconds since 1970.
std::int64_t startOfLocalDayMillis(std::chrono::system_clock::time_point moment);

}  // namespace tarsel
