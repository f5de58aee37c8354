/*
 * Collects a launched process's output up to its first line and settles exactly once. append feeds
 * bytes from the reading side, finish settles with a line or with none, and wait blocks until
 * settled, its timeout or its stop token. All state sits under one lock, and once done_ is set it
 * never clears, so later appends and finishes are ignored and the first outcome stands.
 * decodeUtf8Lossy turns the settled bytes into valid UTF-8.
 */
#include "FirstLine.hpp"

#include <vector>

namespace tarsel {

namespace {

// A first line this long is not an announcement; settling it keeps a Core that
// never writes a line feed from growing the buffer without bound.
constexpr size_t kMaxLine = 1 << 20;

}  // namespace

void FirstLine::append(std::string_view bytes) {
    std::optional<std::string> line;
    {
        std::lock_guard lock(lock_);
        if (done_) return;
        buffer_.append(bytes);
        // Only the bytes before the first line feed form the line; anything after it is dropped.
        // With no feed and more than 1 << 20 bytes, the first 1 << 20 bytes settle as the line.
        auto feed = buffer_.find('\n');
        if (feed != std::string::npos)
            line = decodeUtf8Lossy(std::string_view(buffer_).substr(0, feed));
        else if (buffer_.size() > kMaxLine)
            line = decodeUtf8Lossy(std::string_view(buffer_).substr(0, kMaxLine));
        else
            return;
    }
    // finish is called outside the lock because it takes the lock itself. If another thread
    // settles in between, finish's done_ check drops this line.
    finish(std::move(line));
}

void FirstLine::finish(std::optional<std::string> line) {
    {
        std::lock_guard lock(lock_);
        if (done_) return;
        done_ = true;
        line_ = std::move(line);
        buffer_.clear();
        // Once settled the buffer is never needed again, so its memory is released.
        buffer_.shrink_to_fit();
    }
    settled_.notify_all();
}

std::optional<std::string> FirstLine::wait(std::chrono::duration<double> timeout, std::stop_token stop) {
    std::unique_lock lock(lock_);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    settled_.wait_until(lock, stop, deadline, [&] { return done_; });
    // Only a real timeout settles here, with no line, and is recorded. A stop leaves the state
    // open, so a later append or finish can still settle it.
    if (!done_ && !stop.stop_requested()) {
        done_ = true;
        timedOut_ = true;
        buffer_.clear();
    }
    // A finish with no line also returns nullopt; timedOut tells that case apart from a timeout.
    return done_ ? line_ : std::nullopt;
}

bool FirstLine::timedOut() const {
    std::lock_guard lock(lock_);
    return timedOut_;
}

bool FirstLine::done() const {
    std::lock_guard lock(lock_);
    return done_;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    const size_t n = bytes.size();
    auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        // Leads 0x80 to 0xC1 and above 0xF4 are never valid. The narrowed second-byte ranges
        // reject overlong forms after E0 and F0, surrogates after ED, and code points past
        // U+10FFFF after F4.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Replace the maximal valid prefix of a broken sequence with one U+FFFD.
        size_t k = 1;
        // The loop stops at the first out-of-range byte or at the input's end, leaving k one past
        // the last byte that matched.
        for (; k <= need && i + k < n; ++k) {
            unsigned char c = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
        }
        if (k == need + 1) {
            out.append(bytes.substr(i, need + 1));
            i += need + 1;
        } else {
            out += kReplacement;
            // Skips the lead and its matching continuations: E2 82 41 gives one U+FFFD and then
            // "A", and a trailing E2 82 gives one U+FFFD.
            i += k;
        }
    }
    return out;
}

}  // namespace tarsel
