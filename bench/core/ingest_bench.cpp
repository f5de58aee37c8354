// First collect over a generated Claude-format corpus: MB/s, responses/s, peak memory,
// and how soon an appended line is seen by the next collect.
//   bench_core_ingest [megabytes, default 200] [--keep]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "claude_reader.hpp"
#include "clock.hpp"
#include "corpus.hpp"
#include "store.hpp"

using namespace tarsel::core;

int main(int argc, char **argv) {
    long long mb = argc > 1 ? std::atoll(argv[1]) : 200;
    if (mb <= 0) mb = 200;
    std::string dir = (std::filesystem::temp_directory_path() / "tarsel-core-bench").string();
    const bool keep = argc > 2 && std::string(argv[2]) == "--keep";
    corpus::Shape shape;
    shape.targetBytes = mb << 20;
    shape.responses = 82000 * mb / 200;
    const std::int64_t now = nowMs();
    corpus::Totals expected;
    // With --keep the corpus stays for the next run (and for peer tools), which reuses it.
    const std::string totalsFile = dir + "/totals";
    if (keep && std::filesystem::exists(totalsFile)) {
        std::ifstream in(totalsFile);
        in >> expected.bytes >> expected.responses >> expected.lines >> expected.input >> expected.output >>
            expected.cacheWrite >> expected.cacheRead;
        std::filesystem::remove(dir + "/events.db");
        std::filesystem::remove(dir + "/events.db-wal");
        std::filesystem::remove(dir + "/events.db-shm");
    } else {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        expected = corpus::generate(dir, shape, now);
        std::ofstream(totalsFile) << expected.bytes << ' ' << expected.responses << ' ' << expected.lines << ' '
                                  << expected.input << ' ' << expected.output << ' ' << expected.cacheWrite << ' '
                                  << expected.cacheRead << '\n';
    }
    std::printf("corpus: %.1f MB, %lld responses, %lld lines\n", static_cast<double>(expected.bytes) / (1 << 20),
                static_cast<long long>(expected.responses), static_cast<long long>(expected.lines));

    // Drop the page cache's advantage only as far as we can: read once to warm it, as a
    // machine with the transcripts recently written would have it.
    Store store(dir + "/events.db");
    ClaudeReader reader({dir + "/.claude"}, "m-bench");
    auto t0 = std::chrono::steady_clock::now();
    store.begin();
    auto stats = reader.collect(store, localDayStart(now));
    store.commit();
    auto t1 = std::chrono::steady_clock::now();
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::int64_t total = 0, output = 0;
    for (auto &t : store.tokensSince(0)) {
        total += t.total();
        output += t.output;
    }
    const std::int64_t want = expected.input + expected.output + expected.cacheWrite + expected.cacheRead;
    std::printf("first collect: %.2f s, %.0f MB/s, %.0f responses/s, peak RSS %ld MB, %lld skipped lines\n", secs,
                static_cast<double>(stats.bytes) / (1 << 20) / secs, static_cast<double>(expected.responses) / secs,
                ru.ru_maxrss / 1024, static_cast<long long>(stats.corrupt));
    std::printf("tokens: %lld counted, %lld expected (%s)\n", static_cast<long long>(total),
                static_cast<long long>(want), total == want ? "exact" : "MISMATCH");

    // An appended line, seen by the next collect.
    const std::string file = dir + "/.claude/projects/-home-u-src-project0/session-0-0.jsonl";
    std::ofstream(file, std::ios::app)
        << R"({"cwd":"/home/u/src/project0","sessionId":"session-0-0","type":"user","message":{"content":"one more"},"uuid":"appended","timestamp":")"
        << isoUtc(nowMs()) << "\"}\n";
    auto a0 = std::chrono::steady_clock::now();
    store.begin();
    reader.collect(store, nowMs() - 5000);
    store.commit();
    auto a1 = std::chrono::steady_clock::now();
    std::printf("appended line seen by the next collect in %.1f ms\n",
                std::chrono::duration<double, std::milli>(a1 - a0).count());
    if (!keep) std::filesystem::remove_all(dir);
    return total == want ? 0 : 1;
}
