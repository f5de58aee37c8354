#pragma once
// The app's own lines in the log file it shares with the Core. The line format and
// the default path are the supervisor's (LiveCore), so both writers always agree.
// Unlike the supervisor, a plain app line never creates the file: before the Core
// has run there is nothing to append to, and that is not worth reporting.
#include <QString>
#include <filesystem>
#include <string_view>

namespace tarsel {

// TARSEL_LOG when set and not empty, else $XDG_STATE_HOME/tarsel/core.log, else
// ~/.local/state/tarsel/core.log. Read from the environment at each call.
std::filesystem::path appLogPath();

// Appends "[Tarsel app] " + ISO 8601 time + " " + text + "\n" to an existing file, in
// one write; a file that cannot be opened is left alone, silently.
void appendLine(const std::filesystem::path &log, std::string_view text);
void appendLine(const std::filesystem::path &log, const QString &text);
inline void appendLine(const std::filesystem::path &log, const char *text) {
    appendLine(log, std::string_view(text));
}

}  // namespace tarsel
