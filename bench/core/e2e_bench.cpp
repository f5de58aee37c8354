// The first collect as the user runs it: the real Core program, started in a
// temporary HOME over the generated corpus, asked over HTTP to collect and then for
// the readings. Reports the collect's wall time and MB/s, the program's peak and
// resident memory (from /proc), and how long each reading took and how big it was.
//   bench_core_e2e [megabytes, default 200] [--keep] [--core PATH] [--save DIR]
// --core runs another build of the Core (to compare); --save writes each reading's
// body into DIR (to compare two builds' answers over the same corpus).
// With --keep the corpus stays in the temporary directory and the next run reuses it
// (the same one bench_core_ingest --keep leaves).
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "corpus.hpp"

namespace {

struct Memory {
    long peakMb = -1, rssMb = -1, anonMb = -1;
};

Memory memoryOf(pid_t pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) m.peakMb = std::atol(line.c_str() + 6) / 1024;
        if (line.rfind("VmRSS:", 0) == 0) m.rssMb = std::atol(line.c_str() + 6) / 1024;
        if (line.rfind("RssAnon:", 0) == 0) m.anonMb = std::atol(line.c_str() + 8) / 1024;
    }
    return m;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    long long mb = 200;
    bool keep = false;
    std::string core = TARSEL_CORE_PROGRAM, save;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--keep") keep = true;
        else if (a == "--core" && i + 1 < argc) core = argv[++i];
        else if (a == "--save" && i + 1 < argc) save = argv[++i];
        else if (std::atoll(a.c_str()) > 0) mb = std::atoll(a.c_str());
    }
    const std::string dir = (std::filesystem::temp_directory_path() / "tarsel-core-bench").string();
    const std::string totalsFile = dir + "/totals";
    corpus::Totals expected;
    if (keep && std::filesystem::exists(totalsFile)) {
        std::ifstream in(totalsFile);
        in >> expected.bytes >> expected.responses >> expected.lines;
    } else {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        corpus::Shape shape;
        shape.targetBytes = mb << 20;
        shape.responses = 82000 * mb / 200;
        expected = corpus::generate(dir, shape, tarsel::core::nowMs());
        std::ofstream(totalsFile) << expected.bytes << ' ' << expected.responses << ' ' << expected.lines << ' '
                                  << expected.input << ' ' << expected.output << ' ' << expected.cacheWrite << ' '
                                  << expected.cacheRead << '\n';
    }
    const std::string store = dir + "/core-e2e.db";
    for (const char *ext : {"", "-wal", "-shm", ".core.json", ".lock"}) std::filesystem::remove(store + ext);
    std::printf("corpus: %.1f MB, %lld responses\n", static_cast<double>(expected.bytes) / (1 << 20),
                static_cast<long long>(expected.responses));

    // The Core as the app starts it: --desktop, ending when its standard input closes.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return 2;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::setenv("HOME", dir.c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        ::setenv("CODEX_HOME", (dir + "/.codex").c_str(), 1);
        ::execl(core.c_str(), core.c_str(), "--desktop", "--store", store.c_str(), static_cast<char *>(nullptr));
        std::perror("exec");
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string first;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') first += c;
    const auto ready = nlohmann::json::parse(first, nullptr, false);
    if (!ready.is_object() || ready.value("event", "") != "ready") {
        std::fprintf(stderr, "the Core did not start: %s\n", first.c_str());
        ::close(in[1]);
        ::waitpid(pid, nullptr, 0);
        return 1;
    }
    const std::string url = ready.value("url", "");
    const int port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(600, 0);
    const httplib::Headers headers = {{"X-Tarsel-Client", "bench"}};
    const Memory atStart = memoryOf(pid);

    int failures = 0;
    auto get = [&](const std::string &path) {
        const auto t0 = std::chrono::steady_clock::now();
        auto res = client.Get(path, headers);
        const double secs = since(t0);
        if (!res || res->status != 200) {
            std::fprintf(stderr, "%s failed: %s\n", path.c_str(),
                         res ? std::to_string(res->status).c_str() : httplib::to_string(res.error()).c_str());
            ++failures;
        }
        if (res && !save.empty()) {
            std::string name = path.substr(5, path.find('?') == std::string::npos ? std::string::npos : path.find('?') - 5);
            std::ofstream(save + "/" + name + ".json", std::ios::binary) << res->body;
        }
        return std::make_pair(secs, res ? res->body.size() : 0);
    };
    const std::int64_t now = tarsel::core::nowMs();
    const std::string collect =
        "/api/collect?from=" + std::to_string(tarsel::core::localDayStart(now)) + "&to=" + std::to_string(now);
    // The resident size through the collect, a sample every 200 ms: where its peak falls.
    std::atomic<bool> collecting{true};
    std::string timeline;
    std::thread sampler([&] {
        while (collecting) {
            timeline += " " + std::to_string(memoryOf(pid).rssMb);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    const auto [collectSecs, collectBytes] = get(collect);
    (void)collectBytes;
    collecting = false;
    sampler.join();
    const Memory afterCollect = memoryOf(pid);
    std::printf("first collect: %.2f s, %.0f MB/s, peak RSS %ld MB, RSS after %ld MB of which heap %ld MB (at start "
                "%ld MB)\n  RSS every 200 ms (MB):%s\n",
                collectSecs, static_cast<double>(expected.bytes) / (1 << 20) / collectSecs, afterCollect.peakMb,
                afterCollect.rssMb, afterCollect.anonMb, atStart.rssMb, timeline.c_str());
    for (const char *path : {"/api/landscape?window=live", "/api/today", "/api/log"}) {
        const auto [secs, bytes] = get(path);
        const Memory m = memoryOf(pid);
        std::printf("%-28s %7.1f ms %8.1f KB  peak RSS %ld MB, RSS %ld MB\n", path, secs * 1000,
                    static_cast<double>(bytes) / 1024, m.peakMb, m.rssMb);
    }
    const auto [againSecs, againBytes] = get(collect);
    (void)againBytes;
    const Memory end = memoryOf(pid);
    std::printf("second collect (nothing new): %.1f ms, peak RSS %ld MB, RSS after %ld MB\n", againSecs * 1000,
                end.peakMb, end.rssMb);

    // A line appended to a transcript: the collect reads it and puts its run in the day.
    {
        const std::string file = dir + "/.claude/projects/-home-u-src-project0/session-0-0.jsonl";
        const auto size = std::filesystem::file_size(file);
        std::ofstream(file, std::ios::app)
            << R"({"cwd":"/home/u/src/project0","sessionId":"session-0-0","type":"user","message":{"content":"one more"},"uuid":"appended-)"
            << tarsel::core::nowMs() << R"(","timestamp":")" << tarsel::core::isoUtc(tarsel::core::nowMs()) << "\"}\n";
        const auto [secs, bytes] = get(collect);
        (void)bytes;
        const Memory m = memoryOf(pid);
        std::printf("collect of one new line: %.1f ms, peak RSS %ld MB, RSS after %ld MB\n", secs * 1000, m.peakMb,
                    m.rssMb);
        // What shows it: the FIELD's body is made by the collect, TODAY's when first asked for.
        const auto field = get("/api/landscape?window=live").first, today = get("/api/today").first;
        std::printf("  then /api/landscape %.1f ms, /api/today %.1f ms\n", field * 1000, today * 1000);
        std::filesystem::resize_file(file, size);  // a kept corpus stays what it was
    }

    ::close(in[1]);  // the Core ends when its standard input closes
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    if (!keep) std::filesystem::remove_all(dir);
    else
        for (const char *ext : {"", "-wal", "-shm"}) std::filesystem::remove(store + ext);
    return failures == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
