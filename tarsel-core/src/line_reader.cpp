#include "line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <zstd.h>
#include <zstd_errors.h>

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

// Marks the fingerprint of an offset inside an unterminated line too long to read: the
// next read goes on skipping that line from there instead of reading all of it again.
constexpr std::string_view kInsideLong = "|long";

std::string_view withoutMark(const std::string &head) {
    std::string_view h = head;
    if (h.size() >= kInsideLong.size() && h.substr(h.size() - kInsideLong.size()) == kInsideLong)
        h.remove_suffix(kInsideLong.size());
    return h;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// What a compressed log's state holds instead of a fingerprint: it is read whole each time.
constexpr const char *kCompressedHead = "zst";

// Opens a log as listed, or nothing when it is no longer a regular file.
std::optional<Fd> openLog(const std::string &path, struct stat &st) {
    // The listing checked the path, but it can be swapped before this open: without
    // O_NONBLOCK a FIFO put in its place would keep the collect waiting for a writer.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    if (f.fd < 0) {
        if (errno == ELOOP) return std::nullopt;  // a symlink now: the listing skips those too
        throw std::system_error(errno, std::generic_category(), "open");
    }
    if (::fstat(f.fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return std::optional<Fd>(std::move(f));
}

std::int64_t mtimeOf(const struct stat &st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// One buffer per thread, reused across files: allocating (and zeroing) megabytes per
// file cost more than reading small files.
std::vector<char> &lineBuffer() {
    thread_local std::vector<char> buf;
    if (buf.size() < kChunk + kPadding) buf.resize(kChunk + kPadding);
    return buf;
}

void giveBack(std::vector<char> &buf) {
    if (buf.size() > 4 * (kChunk + kPadding)) {  // a giant line passed: give the memory back
        buf.resize(kChunk + kPadding);
        buf.shrink_to_fit();
    }
}

// Where splitting stopped: the unterminated rest is the first `have` bytes of the buffer,
// which starts at stream position `bufPos`.
struct Split {
    std::size_t have = 0;
    std::int64_t bufPos = 0;
    bool skipping = false;  // inside a line longer than the limit, up to its line feed
};

// Hands out the complete lines of what `fill` reads in order, from stream position
// `from` on; `consumed` follows the end of the last complete line.
template <class Fill>
Split splitLines(std::vector<char> &buf, std::int64_t from, bool skipping, std::int64_t &consumed, ReadOutcome &out,
                 const std::function<void(const Line &)> &onLine, Fill fill) {
    Split sp;
    sp.bufPos = from;
    sp.skipping = skipping;
    std::size_t scanned = 0;  // bytes of buf known to hold no line feed
    for (;;) {
        if (buf.size() < sp.have + kChunk + kPadding) buf.resize(sp.have + kChunk + kPadding);
        const std::size_t n = fill(buf.data() + sp.have, kChunk);
        if (n == 0) break;
        sp.have += n;
        std::memset(buf.data() + sp.have, 0, kPadding);
        std::size_t start = 0;
        for (;;) {
            const std::size_t at = std::max(start, scanned);
            const void *nl = std::memchr(buf.data() + at, '\n', sp.have - at);
            if (!nl) {
                scanned = sp.have;
                break;
            }
            const std::size_t end = static_cast<std::size_t>(static_cast<const char *>(nl) - buf.data());
            if (sp.skipping) {
                sp.skipping = false;
            } else {
                ++out.lines;
                onLine(Line{buf.data() + start, end - start, buf.size() - start});
            }
            start = end + 1;
        }
        // Keep the unterminated tail for the next round.
        if (start > 0) {
            std::memmove(buf.data(), buf.data() + start, sp.have - start);
            sp.have -= start;
            scanned -= start;
            sp.bufPos += static_cast<std::int64_t>(start);
            consumed = sp.bufPos;
        }
        if (sp.have >= LineReader::kMaxLine || (sp.skipping && sp.have > 0)) {
            // Drop what we have of an oversized line and skip to its end.
            if (!sp.skipping) ++out.oversized;
            sp.skipping = true;
            sp.bufPos += static_cast<std::int64_t>(sp.have);
            sp.have = 0;
            scanned = 0;
            buf.resize(kChunk + kPadding);
            buf.shrink_to_fit();
        }
    }
    return sp;
}

// zstd's own names for what went wrong in a compressed log.
class ZstdCategory : public std::error_category {
public:
    const char *name() const noexcept override { return "zstd"; }
    std::string message(int code) const override {
        return ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(code));
    }
};

const std::error_category &zstdCategory() {
    static const ZstdCategory category;
    return category;
}

}  // namespace

ReadOutcome LineReader::read(const std::string &path, FileState &state,
                             const std::function<void(const Line &)> &onLine, const std::function<void()> &onRestart,
                             const std::function<bool(const Line &)> &onTail, bool tailRefused) {
    ReadOutcome out;
    struct stat st {};
    auto f = openLog(path, st);
    if (!f) {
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
            sameContent = fingerprint(f->fd, state.offset) == withoutMark(state.head);
        } else {
            // A store from before: the first bytes, hex-encoded.
            char first[kHeadBytes];
            const std::size_t got = preadAll(f->fd, first, sizeof first, 0);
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
    const std::int64_t mtime = mtimeOf(st);
    // Unchanged since the previous read, which stopped at the same tail: nobody is writing it.
    const bool settled = !restart && state.inode == inode && state.size == size && state.mtime == mtime;
    state.inode = inode;
    state.size = size;
    state.mtime = mtime;
    if (size == state.offset) {
        if (restart || state.head.rfind("2:", 0) != 0) state.head = fingerprint(f->fd, state.offset);
        return out;
    }
    // The same unterminated tail was offered last time and was no record: it still is none.
    if (settled && tailRefused && onTail) {
        out.unread = 1;
        return out;
    }
    const std::int64_t initial = state.offset;
    const bool insideLong = !restart && state.offset > 0 && withoutMark(state.head).size() != state.head.size();

    auto &buf = lineBuffer();
    std::int64_t next = state.offset;
    const Split sp = splitLines(buf, state.offset, insideLong, state.offset, out, onLine,
                                [&](char *into, std::size_t n) -> std::size_t {
                                    for (;;) {
                                        const ssize_t r = ::pread(f->fd, into, n, next);
                                        if (r < 0 && errno == EINTR) continue;
                                        if (r < 0) throw std::system_error(errno, std::generic_category(), "read");
                                        next += r;
                                        return static_cast<std::size_t>(r);
                                    }
                                });
    if (sp.have > 0 && !sp.skipping && settled && onTail) {
        std::memset(buf.data() + sp.have, 0, kPadding);
        if (onTail(Line{buf.data(), sp.have, buf.size()})) {
            ++out.lines;
            state.offset = sp.bufPos + static_cast<std::int64_t>(sp.have);
        } else {
            out.unread = 1;
        }
    }
    giveBack(buf);
    if (sp.skipping) {
        // The file ends inside a line too long to read: what was passed over stays passed.
        state.offset = sp.bufPos;
        out.bytes = state.offset - initial;
        state.head = fingerprint(f->fd, state.offset) + std::string(kInsideLong);
        return out;
    }
    out.bytes = state.offset - initial;
    state.head = fingerprint(f->fd, state.offset);
    return out;
}

ReadOutcome LineReader::readCompressed(const std::string &path, FileState &state,
                                       const std::function<void(const Line &)> &onLine,
                                       const std::function<void()> &onRestart,
                                       const std::function<bool(const Line &)> &onTail) {
    ReadOutcome out;
    struct stat st {};
    auto f = openLog(path, st);
    if (!f) {
        out.skipped = true;
        return out;
    }
    const auto inode = static_cast<std::int64_t>(st.st_ino);
    const auto size = static_cast<std::int64_t>(st.st_size);
    const std::int64_t mtime = mtimeOf(st);
    // Written whole once, not appended to: unchanged since it was read means nothing new.
    if (state.head == kCompressedHead && state.inode == inode && state.size == size && state.mtime == mtime)
        return out;
    if (!state.head.empty() || state.offset > 0) {
        out.restarted = true;
        state.state.clear();
        if (onRestart) onRestart();
    }
    state.offset = 0;

    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx *)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx) throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "zstd");
    std::vector<char> in(ZSTD_DStreamInSize());
    ZSTD_inBuffer input{in.data(), 0, 0};
    bool atEnd = false;
    std::size_t frameLeft = 0;  // 0 once the last frame is whole
    auto &buf = lineBuffer();
    const Split sp = splitLines(buf, 0, false, state.offset, out, onLine, [&](char *into, std::size_t n) -> std::size_t {
        for (;;) {
            if (input.pos == input.size && !atEnd) {
                const ssize_t r = ::read(f->fd, in.data(), in.size());
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) throw std::system_error(errno, std::generic_category(), "read");
                input.size = static_cast<std::size_t>(r);
                input.pos = 0;
                atEnd = r == 0;
            }
            ZSTD_outBuffer output{into, n, 0};
            const std::size_t ret = ZSTD_decompressStream(dctx.get(), &output, &input);
            if (ZSTD_isError(ret)) throw std::system_error(ZSTD_getErrorCode(ret), zstdCategory(), "zstd");
            frameLeft = ret;
            if (output.pos > 0) return output.pos;
            if (atEnd && input.pos == input.size) return 0;
        }
    });
    // A file that ends inside a frame is still being written (or damaged): its end is not offered.
    if (sp.have > 0 && !sp.skipping && frameLeft == 0 && onTail) {
        std::memset(buf.data() + sp.have, 0, kPadding);
        if (onTail(Line{buf.data(), sp.have, buf.size()})) {
            ++out.lines;
            state.offset = sp.bufPos + static_cast<std::int64_t>(sp.have);
        } else {
            out.unread = 1;
        }
    } else if (sp.have > 0 && !sp.skipping) {
        out.unread = 1;
    }
    giveBack(buf);
    out.bytes = state.offset;
    state.inode = inode;
    state.size = size;
    state.mtime = mtime;
    state.head = kCompressedHead;
    return out;
}

}  // namespace tarsel::core
