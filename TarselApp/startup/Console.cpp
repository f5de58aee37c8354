#include "startup/Console.hpp"

#include <cstdio>
#include <string>

namespace tarsel {

void printLine(std::string_view text) {
    std::string line = "Tarsel: ";
    line.append(text);
    line.push_back('\n');
    // One call per line, so lines printed from several threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void printLine(const QString &text) {
    const QByteArray utf8 = text.toUtf8();
    printLine(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

}  // namespace tarsel
