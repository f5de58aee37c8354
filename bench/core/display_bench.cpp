// Relaying the FIELD to phone displays: the real Core program, three paired displays
// each holding a frame request open over TLS on loopback, and the app's frames posted
// at 4 a second. Reports the Core's CPU over the run (from /proc, as a share of one
// core) and each frame's time from its POST to each display's answer.
//   bench_core_display [seconds, default 20] [--core PATH]
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_tls.hpp"

using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Returns user plus system CPU time in seconds from /proc/<pid>/stat, or 0 when the text has no
// ')'. Fields are counted after the last ')' because the command name in parentheses can itself
// hold spaces or ')'. The stream then starts at field 3, and fields 14 and 15 are utime and stime
// in clock ticks.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A residual projection the size of a desktop window's: three layers of 40 rows.
std::string residual() {
    // Built from fixed values only, so every frame body has the same bytes and size; i16 writes
    // the low byte first.
    std::string r = "TSLR";
    auto u8 = [&](int v) { r += static_cast<char>(v); };
    auto i16 = [&](int v) { u8(v & 0xFF), u8((v >> 8) & 0xFF); };
    i16(1), i16(1200), i16(750), u8(48), u8(3), u8(12), u8(0);
    for (int l = 0; l < 3; ++l) {
        u8(40);
        for (int v : {5, 6, 8, 230, 12, 16, 22, 29, 17, 33, 61, 100}) u8(v);
        for (int row = 0; row < 40; ++row) {
            for (int t = 0; t < 10; ++t) u8(200);
            i16(4 * (20 + 18 * row));
            for (int j = 1; j < 48; ++j) u8((j * 37 + row) % 60 - 30 & 0xFF);
            for (int b = 0; b < 18; ++b) u8(0xA5);
        }
    }
    for (int c = 0; c < 12; ++c) i16(400 + 300 * c), i16(1200), u8(140), u8(120), u8(200), u8(160), u8(200);
    return r;
}

}  // namespace

// Any argument other than --core PATH is read as seconds, with a floor of 2, so an unparsable one
// gives 2.
int main(int argc, char **argv) {
    int seconds = 20;
    std::string core = TARSEL_CORE_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--core" && i + 1 < argc) core = argv[++i];
        else seconds = std::max(2, std::atoi(a.c_str()));
    }
    // Named by this process's pid so concurrent runs get separate directories. It becomes the
    // child's HOME and is removed at the end.
    const auto dir = std::filesystem::temp_directory_path() / ("tarsel-display-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string store = (dir / "events.db").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", dir.c_str(), 1);
        ::execl(core.c_str(), core.c_str(), "--store", store.c_str(), static_cast<char *>(nullptr));
        std::perror("exec");
        std::_Exit(127);
    }
    json record;
    // Polls every 50 ms, at most 200 times (about 10 s), until the store's .core.json file holds a
    // display object. A file that is missing or not yet parseable is simply tried again.
    for (int i = 0; i < 200 && !record.is_object(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(store + ".core.json");
        json d = in ? json::parse(in, nullptr, false) : json();
        if (d.is_object() && d.contains("display")) record = d["display"];
    }
    // Stops and reaps the child and removes the directory; used on the early exit.
    auto finish = [&](int status) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(dir);
        return status;
    };
    if (!record.is_object()) {
        std::fprintf(stderr, "the Core did not describe its display endpoint\n");
        return finish(1);
    }
    const int port = record["port"];
    const httplib::Headers control = {{"Authorization", "Bearer " + record["controlToken"].get<std::string>()}};
    httplib::Client app(record["controlUrl"].get<std::string>());
    app.set_tcp_nodelay(true);  // as the app's libcurl does

    // Three displays, each with its own connection, waiting for the next frame.
    constexpr int kDisplays = 3;
    std::vector<std::string> tokens;
    // Each grant URI carries its value after '#grant=' (seven characters) up to the next '&', or
    // to the end when none follows. Redeeming it over TLS yields that display's bearer token.
    for (int d = 0; d < kDisplays; ++d) {
        auto g = app.Post("/v1/grants", control, "", "application/json");
        const std::string uri = json::parse(g->body)["uri"];
        const auto from = uri.find("#grant=") + 7;
        httplib::SSLClient c("127.0.0.1", port);
        c.enable_server_certificate_verification(false);
        auto r = c.Post("/d/redeem", json{{"grant", uri.substr(from, uri.find('&', from) - from)}, {"name", "bench"}}.dump(),
                        "application/json");
        tokens.push_back(json::parse(r->body)["token"]);
    }
    std::mutex mutex;
    std::map<std::int64_t, Clock::time_point> posted;
    std::vector<double> latencies;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (const auto &token : tokens)
        readers.emplace_back([&, token] {
            httplib::SSLClient c("127.0.0.1", port);
            c.enable_server_certificate_verification(false);
            c.set_keep_alive(true);
            c.set_read_timeout(std::chrono::seconds(30));
            std::int64_t seq = 0;
            while (!done) {
                auto r = c.Get("/d/frame?after=" + std::to_string(seq), {{"Authorization", "Bearer " + token}});
                const auto at = Clock::now();
                if (!r || r->status != 200) continue;
                seq = json::parse(r->body)["seq"];
                std::lock_guard lock(mutex);
                // Answers whose seq has no recorded post time are not counted.
                if (auto it = posted.find(seq); it != posted.end())
                    latencies.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
            }
        });

    const std::string body = json{{"residual", tarsel::core::base64(residual())},
                                  {"headline", {{{"text", "FIELD — LIVE"}, {"failed", false}}}},
                                  {"strong", false}}
                                 .dump();
    // Half a second for the readers to connect before the CPU baseline is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu0 = cpuSeconds(pid);
    const auto t0 = Clock::now();
    int frames = 0;
    // Deadlines advance by 250 ms from t0 rather than from the last post, so a slow POST lowers
    // the rate below 4 a second only if it outlasts its slot.
    for (auto next = t0; next < t0 + std::chrono::seconds(seconds); next += std::chrono::milliseconds(250)) {
        std::this_thread::sleep_until(next);
        {
            std::lock_guard lock(mutex);
            // Recorded under the lock before the POST, so a reader answering before Post returns
            // still finds its time. Frame k is taken to carry seq k.
            posted[frames + 1] = Clock::now();
        }
        auto r = app.Post("/v1/frames", control, body, "application/json");
        if (!r || r->status != 202) {
            std::fprintf(stderr, "a frame was refused\n");
            break;
        }
        ++frames;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds(pid) - cpu0;
    done = true;
    // The readers' last requests end when the Core stops (or after its wait).
    ::kill(pid, SIGTERM);
    // Joined only after SIGTERM, because each reader may be blocked in a request for up to its 30
    // s read timeout.
    for (auto &t : readers) t.join();
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);

    std::sort(latencies.begin(), latencies.end());
    // Index is p × (n − 1): with 240 deliveries, p95 is index 227 and p = 1.0 is the maximum. An
    // empty list gives 0.
    auto pct = [&](double p) { return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
    std::printf("display relay: %d frames of %zu bytes at 4/s to %d displays over %.1f s\n", frames, body.size(), kDisplays,
                wall);
    // Share of one core, e.g. 0.4 s of CPU over 20 s of wall time prints 2 %.
    std::printf("  Core CPU: %.2f %% of one core (target < 2 %%)\n", 100.0 * cpu / wall);
    std::printf("  POST to display: median %.1f ms, p95 %.1f ms, max %.1f ms over %zu deliveries (target <= 100 ms)\n",
                pct(0.5), pct(0.95), pct(1.0), latencies.size());
    return 0;
}
