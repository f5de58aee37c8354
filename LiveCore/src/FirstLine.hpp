#pragma once
// The first line a launched Core writes on its standard output (its announcement).
// Output after the first line is drained and not kept.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tarsel {

class FirstLine {
public:
    // Adds received bytes; the first line feed settles the line.
    void append(std::string_view bytes);
    // Settles the line (the first call only); later calls do nothing.
    void finish(std::optional<std::string> line);
    // Waits until the line is settled, for at most `timeout`; settles it with none
    // when the time runs out. A stop request ends the wait at once, settling nothing.
    std::optional<std::string> wait(std::chrono::duration<double> timeout, std::stop_token stop = {});

    // Whether the line was settled by running out of time (not by a line or end of output).
    bool timedOut() const;
    bool done() const;

private:
    mutable std::mutex lock_;
    std::condition_variable_any settled_;
    std::string buffer_;
    std::optional<std::string> line_;
    bool done_ = false;
    bool timedOut_ = false;
};

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace tarsel
