#include "line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace tarsel::core {

namespace {
// Reads small enough that what was read is still in the cache when it is parsed.
constexpr std::size_t kChunk = 256u << 10;
constexpr std::size_t kHeadBytes = 64;      // what older stores kept: the first bytes
constexpr std::size_t kFirstLineBytes = 4096;
constexpr std::size_t kTailBytes = 32;

std::string hex(const char *data, std::size_t n) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[static_cast<unsigned char>(data[i]) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(data[i]) & 15]);
    }
    return out;
}

std::size_t preadAll(int fd, char *into, std::size_t n, std::int64_t at) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, into + got, n - got, at + static_cast<std::int64_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// What tells one content of a file from another, as far as `offset` was read: a hash
// of its first line (which names its session) and the bytes just before the offset.
// Lines of one agent begin alike, so the first bytes alone cannot tell two sessions
// apart; a file that only grew keeps both parts.
std::string fingerprint(int fd, std::int64_t offset) {
    char first[kFirstLineBytes];
    const std::size_t n = preadAll(fd, first, sizeof first, 0);
    const void *nl = std::memchr(first, '\n', n);
    const std::size_t lineLength = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - first) : n;
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < lineLength; ++i) h = (h ^ static_cast<unsigned char>(first[i])) * 0x100000001b3ull;
    char tail[kTailBytes];
    const std::int64_t from = std::max<std::int64_t>(0, offset - static_cast<std::int64_t>(kTailBytes));
    const std::size_t t = preadAll(fd, tail, static_cast<std::size_t>(offset - from), from);
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(h));
    return std::string("2:") + hash + ":" + hex(tail, t);
}
constexpr std::size_t kPadding = 64;  // at least simdjson's SIMDJSON_PADDING

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

ReadOutcome LineReader::read(const std::string &path, FileState &state,
                             const std::function<void(const Line &)> &onLine, const std::function<void()> &onRestart,
                             const std::function<bool(const Line &)> &onTail) {
    ReadOutcome out;
    // The listing checked the path, but it can be swapped before this open: without
    // O_NONBLOCK a FIFO put in its place would keep the collect waiting for a writer.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    if (f.fd < 0) {
        if (errno == ELOOP) {  // a symlink now: the listing skips those too
            out.skipped = true;
            return out;
        }
        throw std::system_error(errno, std::generic_category(), "open");
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
    if (!S_ISREG(st.st_mode)) {
        out.skipped = true;
        return out;
    }
    const auto inode = static_cast<std::int64_t>(st.st_ino);
    const auto size = static_cast<std::int64_t>(st.st_size);
    // The content read so far must still be there: a file written over in place (the
    // same inode, as long or longer) holds another session.
    bool sameContent = true;
    if (state.offset > 0 && size >= state.offset) {
        if (state.head.rfind("2:", 0) == 0) {
            sameContent = fingerprint(f.fd, state.offset) == state.head;
        } else {
            // A store from before: the first bytes, hex-encoded.
            char first[kHeadBytes];
            const std::size_t got = preadAll(f.fd, first, sizeof first, 0);
            sameContent = hex(first, got).rfind(state.head, 0) == 0;
        }
    }
    const bool restart = (state.inode != 0 && state.inode != inode) || size < state.offset || !sameContent;
    if (restart) {
        out.restarted = true;
        state.offset = 0;
        state.state.clear();
        if (onRestart) onRestart();
    }
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    // Unchanged since the previous read, which stopped at the same tail: nobody is writing it.
    const bool settled = !restart && state.inode == inode && state.size == size && state.mtime == mtime;
    state.inode = inode;
    state.size = size;
    state.mtime = mtime;
    if (size == state.offset) {
        if (restart || state.head.rfind("2:", 0) != 0) state.head = fingerprint(f.fd, state.offset);
        return out;
    }
    const std::int64_t initial = state.offset;

    // One buffer per thread, reused across files: allocating (and zeroing) megabytes per
    // file cost more than reading small files.
    thread_local std::vector<char> buf;
    if (buf.size() < kChunk + kPadding) buf.resize(kChunk + kPadding);
    std::size_t have = 0;          // bytes in buf
    std::int64_t bufPos = state.offset;  // file offset of buf[0]
    bool skipping = false;         // inside an oversized line, up to its line feed
    std::size_t scanned = 0;       // bytes of buf known to hold no line feed
    for (;;) {
        if (buf.size() < have + kChunk + kPadding) buf.resize(have + kChunk + kPadding);
        ssize_t n = ::pread(f.fd, buf.data() + have, kChunk, bufPos + static_cast<std::int64_t>(have));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        std::memset(buf.data() + have, 0, kPadding);
        std::size_t start = 0;
        for (;;) {
            const std::size_t from = std::max(start, scanned);
            const void *nl = std::memchr(buf.data() + from, '\n', have - from);
            if (!nl) {
                scanned = have;
                break;
            }
            const std::size_t end = static_cast<std::size_t>(static_cast<const char *>(nl) - buf.data());
            if (skipping) {
                skipping = false;
            } else {
                ++out.lines;
                onLine(Line{buf.data() + start, end - start, buf.size() - start});
            }
            start = end + 1;
        }
        // Keep the unterminated tail for the next round.
        if (start > 0) {
            std::memmove(buf.data(), buf.data() + start, have - start);
            have -= start;
            scanned -= start;
            bufPos += static_cast<std::int64_t>(start);
            state.offset = bufPos;
        }
        if (have >= kMaxLine) {
            // Drop what we have of an oversized line and skip to its end.
            if (!skipping) ++out.oversized;
            skipping = true;
            bufPos += static_cast<std::int64_t>(have);
            have = 0;
            scanned = 0;
            buf.resize(kChunk + kPadding);
            buf.shrink_to_fit();
        }
    }
    if (have > 0 && !skipping && settled && onTail) {
        std::memset(buf.data() + have, 0, kPadding);
        if (onTail(Line{buf.data(), have, buf.size()})) {
            ++out.lines;
            state.offset = bufPos + static_cast<std::int64_t>(have);
        } else {
            out.unread = 1;
        }
    }
    if (buf.size() > 4 * (kChunk + kPadding)) {  // a giant line passed: give the memory back
        buf.resize(kChunk + kPadding);
        buf.shrink_to_fit();
    }
    out.bytes = state.offset - initial;
    state.head = fingerprint(f.fd, state.offset);
    return out;
}

}  // namespace tarsel::core
