#pragma once
// The application's console: every line starts with "Tarsel: " and is flushed at
// once, because a driving script waits on lines such as "captured …".
#include <QString>
#include <string_view>

namespace tarsel {

void printLine(std::string_view text);
void printLine(const QString &text);
inline void printLine(const char *text) { printLine(std::string_view(text)); }

}  // namespace tarsel
