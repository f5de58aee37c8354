/*
 * Formats and appends timestamped single-line entries to a log file, and prepares that file by
 * creating its directory and rotating it when large. Each append opens, writes and closes, so no
 * descriptor is kept between calls. appendAppLog creates a missing file with mode 0600, while
 * appendAppLogIfPresent only writes to a file that already exists.
 */
#include "CoreLog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tarsel {

std::string iso8601(std::chrono::system_clock::time_point when) {
    // Flooring drops the fraction: 12:00:00.9 becomes "...T12:00:00Z" in UTC. The 32-byte buffer
    // holds the 20 characters plus the terminator.
    std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(when));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string appLogLine(std::string_view text, std::chrono::system_clock::time_point when) {
    std::string line = "[Tarsel app] " + iso8601(when) + " ";
    // CR and LF become spaces, so one call always gives one line: "a\r\nb" becomes "a  b".
    for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line.push_back('\n');
    return line;
}

int openLogForAppend(const std::filesystem::path &log) {
    return ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

namespace {

void appendLine(int fd, std::string_view text) {
    if (fd < 0) return;
    std::string line = appLogLine(text, std::chrono::system_clock::now());
    // One write per line, so lines from several threads (and the Core) never interleave.
    const char *data = line.data();
    size_t left = line.size();
    while (left > 0) {
        // Retries after EINTR and continues after partial writes. Any other error, or a zero-byte
        // write, stops and drops the rest.
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

void appendAppLog(const std::filesystem::path &log, std::string_view text) { appendLine(openLogForAppend(log), text); }

void appendAppLogIfPresent(const std::filesystem::path &log, std::string_view text) {
    appendLine(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY), text);
}

// Keeps one old copy: a log over rotateAbove bytes replaces "<log>.1". Errors are ignored through
// ec. The file is then created empty with O_EXCL, so an existing log is never truncated.
void prepareLog(const std::filesystem::path &log, std::uintmax_t rotateAbove) {
    std::error_code ec;
    if (log.has_parent_path()) std::filesystem::create_directories(log.parent_path(), ec);
    ec.clear();
    auto size = std::filesystem::file_size(log, ec);
    if (!ec && size > rotateAbove) {
        auto rotated = log;
        rotated += ".1";
        std::filesystem::remove(rotated, ec);
        std::filesystem::rename(log, rotated, ec);
    }
    if (!std::filesystem::exists(log, ec)) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace tarsel
