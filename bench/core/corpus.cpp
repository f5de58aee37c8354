/*
 * Writes a deterministic synthetic transcript corpus: 96 session files across 12 project
 * directories, where each response is a user prompt line followed by an assistant line, optionally
 * preceded by a streamed partial. A fixed-seed generator picks the file, the token counts and the
 * filler text, so equal shapes give equal output. Every line written goes through one counter, so
 * the returned Totals match the bytes and lines on disk. Token sums count each response's final
 * line once and leave out partials and repeated copies.
 */
#include "corpus.hpp"

#include <filesystem>
#include <fstream>
#include <vector>

#include "clock.hpp"

namespace corpus {

namespace {
// Shift-xor generator started from a fixed nonzero seed; a zero state would stay zero under these
// steps, so s must never be set to 0.
struct Rng {
    std::uint64_t s = 0x9e3779b97f4a7c15ull;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Inclusive range [lo, hi] by modulo, e.g. range(1, 40) gives 1 + next() % 40.
    std::int64_t range(std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }
};
const char *const kModels[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5-20251001"};
const char *const kWords[] = {"the", "parser", "returns", "an", "error", "when", "input", "is", "empty", "so", "we",
                              "check", "length", "first", "and", "then", "call", "decode", "on", "each", "line",
                              "tests", "pass", "now", "build", "function", "module", "refactor", "cache", "value"};
// Appends whole words and a space until the length reaches bytes, so the result can run a word
// past it and is empty for bytes <= 0. None of the words holds a quote or backslash, so the text
// can go into a JSON string as it is.
std::string text(Rng &rng, std::int64_t bytes) {
    std::string out;
    while (static_cast<std::int64_t>(out.size()) < bytes) {
        out += kWords[rng.next() % 30];
        out += ' ';
    }
    return out;
}
}  // namespace

Totals generate(const std::string &home, const Shape &shape, std::int64_t now) {
    Totals t;
    Rng rng;
    const std::int64_t dayStart = tarsel::core::localDayStart(now);
    // Timestamps spread from local midnight to a minute before now, e.g. at 10:00 now - dayStart
    // is 36,000,000 ms and span is 35,940,000. Near midnight the span floors at one minute.
    const std::int64_t span = std::max<std::int64_t>(60000, now - dayStart - 60000);
    // Lines per response: prompt + response (+ partial); repeated lines add repeatedShare.
    // A response line is about 600 bytes plus its text T, a prompt 330 plus T/4, and the
    // repeated lines are response copies; T is chosen so the corpus meets its size.
    const double linesPer = 2.0 + (shape.streamedCopies ? 1.0 : 0.0);
    const double perResponse = static_cast<double>(shape.targetBytes) / static_cast<double>(shape.responses);
    const double repeats = shape.repeatedShare * linesPer;
    const double fixed = 330 + 600 * (linesPer - 1 + repeats);
    const double perText = 0.25 + (linesPer - 1 + repeats);
    // With the defaults (200 MB, 82,000 responses, share 0.30, no partials): perResponse is about
    // 2,557.5, fixed is 330 + 600 × 1.6 = 1,290, and perText is 1.85. That gives textBytes = 685,
    // and it never drops below 40.
    const std::int64_t textBytes = std::max<std::int64_t>(40, static_cast<std::int64_t>((perResponse - fixed) / perText));
    const int projects = 12, sessionsPerProject = 8;
    // One open stream per session file, indexed as project × 8 + session, which is how the loop
    // below recovers project and session from f.
    std::vector<std::ofstream> files;
    std::vector<std::string> recent;  // lines eligible for repetition
    for (int p = 0; p < projects; ++p) {
        const std::string dir = home + "/.claude/projects/-home-u-src-project" + std::to_string(p);
        std::filesystem::create_directories(dir);
        for (int s = 0; s < sessionsPerProject; ++s)
            files.emplace_back(dir + "/session-" + std::to_string(p) + "-" + std::to_string(s) + ".jsonl",
                               std::ios::binary | std::ios::trunc);
    }
    // Every line goes through here, so Totals.bytes counts each line plus its newline exactly as
    // written.
    auto write = [&](std::size_t f, const std::string &line) {
        files[f] << line << '\n';
        t.bytes += static_cast<std::int64_t>(line.size()) + 1;
        ++t.lines;
    };
    for (std::int64_t i = 0; i < shape.responses; ++i) {
        const std::size_t f = static_cast<std::size_t>(rng.next() % files.size());
        const int project = static_cast<int>(f) / sessionsPerProject;
        const std::string session = "session-" + std::to_string(project) + "-" + std::to_string(f % sessionsPerProject);
        const std::string cwd = "/home/u/src/project" + std::to_string(project);
        // Response i is dated at the fraction i / responses of the span, so timestamps rise with i
        // even though files are picked at random.
        const std::int64_t ts = dayStart + span * i / shape.responses;
        const std::string stamp = tarsel::core::isoUtc(ts), stamp2 = tarsel::core::isoUtc(ts + 1500);
        const std::string prompt = R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":")" + cwd +
                                   R"(","sessionId":")" + session +
                                   R"(","version":"2.1.0","gitBranch":"main","type":"user","message":{"role":"user","content":")" +
                                   text(rng, textBytes / 4) + R"("},"uuid":"u-)" + std::to_string(i) +
                                   R"(","timestamp":")" + stamp + "\"}";
        // Drawn once per response and shared by the partial and the final line, so those two
        // differ only in output count, stop reason, uuid and text.
        const std::int64_t in = rng.range(1, 40), out = rng.range(20, 2000), cw = rng.range(0, 5000),
                           cr = rng.range(1000, 90000);
        const char *model = kModels[i % 3];
        auto response = [&](std::int64_t output, const char *stop, const std::string &uuid) {
            return R"({"parentUuid":"u-)" + std::to_string(i) + R"(","isSidechain":false,"userType":"external","cwd":")" +
                   cwd + R"(","sessionId":")" + session + R"(","version":"2.1.0","message":{"id":"msg_)" +
                   std::to_string(i) + R"(","type":"message","role":"assistant","model":")" + model +
                   R"(","content":[{"type":"text","text":")" + text(rng, textBytes) + R"("}],"stop_reason":)" + stop +
                   R"(,"stop_sequence":null,"usage":{"input_tokens":)" + std::to_string(in) +
                   R"(,"cache_creation_input_tokens":)" + std::to_string(cw) + R"(,"cache_read_input_tokens":)" +
                   std::to_string(cr) + R"(,"output_tokens":)" + std::to_string(output) + R"(}},"requestId":"req_)" +
                   std::to_string(i) + R"(","type":"assistant","uuid":")" + uuid + R"(","timestamp":")" + stamp2 + "\"}";
        };
        write(f, prompt);
        if (shape.streamedCopies) write(f, response(rng.range(1, 9), "null", "p-" + std::to_string(i)));
        const std::string final = response(out, "\"end_turn\"", "a-" + std::to_string(i));
        write(f, final);
        t.responses++;
        t.input += in;
        t.output += out;
        t.cacheWrite += cw;
        t.cacheRead += cr;
        // Only final lines can be repeated, and only the latest 64 of them.
        recent.push_back(final);
        if (recent.size() > 64) recent.erase(recent.begin());
        // Repeated lines, identical, in another session's file (a resume copying history).
        const double share = shape.repeatedShare * linesPer;
        // Always the integer part of share, plus one more with probability equal to its fraction.
        // The default share of 0.6 gives one copy 60% of the time, about 30% of the two direct
        // lines per response.
        const std::int64_t copies = static_cast<std::int64_t>(share) + (static_cast<double>(rng.next() % 1000) / 1000.0 < share - static_cast<int>(share) ? 1 : 0);
        // A copy can land in any file, including the one it came from.
        for (std::int64_t c = 0; c < copies && !recent.empty(); ++c)
            write(static_cast<std::size_t>(rng.next() % files.size()), recent[rng.next() % recent.size()]);
    }
    return t;
}

}  // namespace corpus
