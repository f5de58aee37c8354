/*
 * Builds the tagged, time-stamped line before locking, turning carriage returns and line feeds
 * into spaces so each call stays one line.
 */
#include "log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "clock.hpp"

namespace tarsel::core {

void diag(std::string_view text) {
    static std::mutex mutex;
    std::string line = "[tarsel-core] " + isoUtc(nowMs()) + " ";
    for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line.push_back('\n');
    // Holding the lock across write and flush keeps lines from concurrent calls whole.
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tarsel::core
