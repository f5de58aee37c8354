#pragma once
// The text filter the controller installs on every readings view: privacy mode's
// replacements. Views call it on each text that came from a reading, before drawing.
#include <QString>
#include <functional>

namespace tarsel {

using DisplayText = std::function<QString(const QString &)>;

inline QString shown(const DisplayText &displayText, const QString &text) {
    return displayText ? displayText(text) : text;
}

}  // namespace tarsel
