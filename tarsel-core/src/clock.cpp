/*
 * Time helpers. Wall-clock milliseconds come from the system clock, and ISO-style stamps are
 * parsed by hand into UTC milliseconds through a civil-date-to-day-count step. The local-time
 * helpers read through localtime_r, so they follow the process time zone. The formatters turn
 * spans and counts into short readings.
 */
#include "clock.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tarsel::core {

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so February, with its leap day, is the last month and leap
    // days never shift earlier months; 1970-01-01 gives y=1969, era=4, yoe=369, doy=306,
    // doe=135080, then 4*146097+135080-719468 = 0.
    y -= m <= 2;
    // Floors toward minus infinity for negative years, so each 400-year era (146097 days) starts
    // on the same weekday offset.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits at pos into out; out is left untouched when the span runs past
// the end or holds a non-digit.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int &out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::optional<std::int64_t> parseTimestamp(std::string_view s) {
    int y, mo, d, h, mi, se;
    // digits(s,0,4) checks the size first and the size check follows, so no s[i] below is read out
    // of range.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    // A second of 60 is accepted and simply rolls into the next minute; the day is not checked
    // against the month's length.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t millis = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int scale = 100, n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Only the first three fraction digits count and the rest are dropped, not rounded:
            // ".5" gives 500 and ".123456" gives 123.
            if (n < 3) millis += (s[pos] - '0') * scale, scale /= 10;
            ++pos, ++n;
        }
        if (n == 0) return std::nullopt;
    }
    std::int64_t offsetMin = 0;
    if (pos < s.size()) {
        if (s[pos] == 'Z' || s[pos] == 'z') {
            ++pos;
        } else if (s[pos] == '+' || s[pos] == '-') {
            int oh, om;
            if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
                !digits(s, pos + 4, 2, om))
                return std::nullopt;
            // "+02:00" gives 120 and is subtracted below, so 11:00+02:00 becomes 09:00 UTC.
            offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
            pos += 6;
        } else {
            return std::nullopt;
        }
    }
    // Trailing text after the zone, such as "Z " or "+0200", makes the whole stamp invalid.
    if (pos != s.size()) return std::nullopt;
    const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    const std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offsetMin * 60;
    return secs * 1000 + millis;
}

std::int64_t localDayStart(std::int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // Lets mktime decide whether daylight saving applies at midnight, which may differ from the
    // hour passed in.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

int localHour(std::int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_hour;
}

std::string localClock(std::int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return buf;
}

std::string isoUtc(std::int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

// Negative spans read as zero; 59999 ms gives "59S", and 3723000 ms gives s=3723 and "1H 02M".
std::string formatDuration(std::int64_t ms) {
    if (ms < 0) ms = 0;
    const std::int64_t s = ms / 1000;
    char buf[48];
    if (s < 60)
        std::snprintf(buf, sizeof buf, "%lldS", static_cast<long long>(s));
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "%lldM", static_cast<long long>(s / 60));
    else
        std::snprintf(buf, sizeof buf, "%lldH %02lldM", static_cast<long long>(s / 3600),
                      static_cast<long long>((s % 3600) / 60));
    return buf;
}

// NaN, infinities and negatives read as "0"; 9999 stays "9999", 12345 gives "12K" and 1234567
// gives "1.2M".
std::string formatCount(double v) {
    char buf[48];
    if (!std::isfinite(v) || v < 0) v = 0;
    if (v >= 1e9)
        std::snprintf(buf, sizeof buf, "%.1fB", v / 1e9);
    else if (v >= 1e6)
        std::snprintf(buf, sizeof buf, "%.1fM", v / 1e6);
    else if (v >= 1e4)
        std::snprintf(buf, sizeof buf, "%.0fK", v / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

}  // namespace tarsel::core
