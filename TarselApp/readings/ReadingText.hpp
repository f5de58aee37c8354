#pragma once
// Number texts shared by TODAY and the LOG. Any double is accepted: non-finite
// values and magnitudes far beyond a day or a token budget still give a text.
#include <QString>

namespace tarsel {

// "0m", "12s", "5m", "2h", "2h 5m".
QString durationText(double milliseconds);
// "—", "950", "9.5k", "95k", "9.50M", "95M", "9.50B", "95B"; the sign is kept.
QString tokenText(double value);

}  // namespace tarsel
