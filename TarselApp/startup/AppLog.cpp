#include "startup/AppLog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "CoreLog.hpp"
#include "CoreSupervisor.hpp"

namespace tarsel {

std::filesystem::path appLogPath() {
    return CoreSupervisor::defaultLogPath(CoreSupervisor::processEnvironment());
}

void appendLine(const std::filesystem::path &log, std::string_view text) {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    const std::string line = appLogLine(text, std::chrono::system_clock::now());
    // One write per line keeps lines whole beside the Core's and the supervisor's.
    const char *data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

void appendLine(const std::filesystem::path &log, const QString &text) {
    const QByteArray utf8 = text.toUtf8();
    appendLine(log, std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

}  // namespace tarsel
