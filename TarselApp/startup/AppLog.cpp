/*
 * Resolves the shared log path through the supervisor and hands app lines to
 * appendAppLogIfPresent, converting Qt strings to UTF-8 first.
 */
#include "startup/AppLog.hpp"

#include "CoreLog.hpp"
#include "CoreSupervisor.hpp"

namespace tarsel {

std::filesystem::path appLogPath() {
    return CoreSupervisor::defaultLogPath(CoreSupervisor::processEnvironment());
}

void appendLine(const std::filesystem::path &log, std::string_view text) { appendAppLogIfPresent(log, text); }

void appendLine(const std::filesystem::path &log, const QString &text) {
    const QByteArray utf8 = text.toUtf8();
    appendLine(log, std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

}  // namespace tarsel
