#pragma once
// The feed's state said in words, for screen readers: the tray icon's label and the
// menu header's. `active` is the number of runs going on now.
#include <QString>

#include "FeedReading.hpp"

namespace tarsel {

QString stateWords(const FeedReading &reading, int active);

// The word the menu header's title gives each state ("LIVE", "SOURCE FAILING", …).
QString stateTitleWord(FeedState state);

}  // namespace tarsel
