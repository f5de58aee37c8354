/*
 * Turns milliseconds and token counts into short texts. Each unit step is rounded to a fixed
 * precision, and non-finite input gets a fixed text; non-positive durations get one as well.
 */
#include "readings/ReadingText.hpp"

#include <cmath>

namespace tarsel {

QString durationText(double milliseconds) {
    if (!std::isfinite(milliseconds) || milliseconds <= 0) return QStringLiteral("0m");
    if (milliseconds < 60'000)
        return QString::number(std::max(std::round(milliseconds / 1000), 1.0), 'f', 0) + QLatin1Char('s');
    const double minutes = std::round(milliseconds / 60'000);
    // Minutes are rounded before the hour test, so 3,599,000 ms is 59.98, rounds to 60 and gives
    // "1h".
    if (minutes < 60) return QString::number(minutes, 'f', 0) + QLatin1Char('m');
    // Doubles, not integers: a corrupt duration must not overflow into a negative text.
    const double hours = std::floor(minutes / 60);
    const double rest = minutes - hours * 60;
    QString text = QString::number(hours, 'f', 0) + QLatin1Char('h');
    // Whole hours drop the minutes: 120 gives "2h", while 125 gives "2h 5m".
    if (rest >= 1) text += QLatin1Char(' ') + QString::number(rest, 'f', 0) + QLatin1Char('m');
    return text;
}

QString tokenText(double value) {
    if (!std::isfinite(value)) return QStringLiteral("\u2014");
    const double magnitude = std::fabs(value);
    if (magnitude < 1'000) {
        const double rounded = std::round(value);
        // A value that rounds to zero prints as "0", never "-0"; −0.4 gives "0".
        return QString::number(rounded == 0 ? 0.0 : rounded, 'f', 0);
    }
    // Thresholds compare the magnitude while the sign stays in the text: −9,500 gives "-9.5k", and
    // 9,960 gives "10.0k".
    if (magnitude < 10'000) return QString::asprintf("%.1fk", value / 1e3);
    if (magnitude < 1'000'000) return QString::asprintf("%.0fk", value / 1e3);
    if (magnitude < 10'000'000) return QString::asprintf("%.2fM", value / 1e6);
    if (magnitude < 1'000'000'000) return QString::asprintf("%.0fM", value / 1e6);
    if (magnitude < 10'000'000'000) return QString::asprintf("%.2fB", value / 1e9);
    return QString::asprintf("%.0fB", value / 1e9);
}

}  // namespace tarsel
