// Latency of "/api/landscape" and "/api/today" bodies over a day of runs (2,000 unless
// told: bench_core_readings [RUNS]), and what rendering the two costs after a collect.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "clock.hpp"
#include <httplib.h>

#include "core_service.hpp"
#include "http_server.hpp"
#include "landscape.hpp"
#include "readings.hpp"
#include "records/Json.hpp"

using namespace tarsel::core;

int main(int argc, char **argv) {
    // RUNS is rounded down to whole runs per session over 100 sessions, with at least one each:
    // 2000 gives 20 per session, 150 gives 1, and 50 or a non-number gives 1, so total is always a
    // multiple of 100.
    const int perSession = std::max(1, (argc > 1 ? std::atoi(argv[1]) : 2000) / 100);
    const int total = 100 * perSession;
    std::string dir = (std::filesystem::temp_directory_path() / "tarsel-core-bench-readings").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::int64_t now = nowMs(), day = localDayStart(now);
    {
        // The store is written and closed inside this block, so the service below opens the same
        // file with every row already committed.
        Store store(dir + "/events.db");
        store.begin();
        for (int s = 0; s < 100; ++s) {
            const std::string session = "s" + std::to_string(s);
            store.upsertSession({session, "claude", "", "m-bench", "/home/u/src/p" + std::to_string(s % 12), "", "", day, now});
            for (int r = 0; r < perSession; ++r) {
                // Run index r*100+s counts from 0 to total-1 with the sessions interleaved, so
                // runs spread evenly from the day's start to now. With 2000 runs, run 3 of session
                // 7 is index 307 and lands 307/2000 of the way. The product is taken in 64 bits
                // before the division.
                const std::int64_t t = day + (now - day) * (static_cast<std::int64_t>(r) * 100 + s) / total;
                const std::string key = session + "-" + std::to_string(r);
                store.addEvent({"claude", "prompt", key, session, t, 0, ""});
                // Five tool calls a second apart, each keyed after its prompt, so every run has
                // six events.
                for (int k = 0; k < 5; ++k) store.addEvent({"claude", "tool_use", key + "t" + std::to_string(k), session, t + 1000 * k, 0, "Bash"});
                TokenRow tok;
                tok.source = "claude";
                tok.key = key;
                tok.session = session;
                tok.ts = t + 9000;
                // Odd runs use one model and even runs the other, so each session's tokens split
                // between two models; every run counts 20,510 tokens.
                tok.model = r % 2 ? "claude-sonnet-4-5" : "claude-opus-4-1";
                tok.input = 10;
                tok.output = 500;
                tok.cacheRead = 20000;
                tok.stop = "end_turn";
                store.addTokens(tok);
            }
        }
        store.commit();
    }
    CoreConfig config;
    config.storePath = dir + "/events.db";
    config.host = {"m-bench", "bench", "desktop", false};
    CoreService service(config, std::make_unique<Store>(config.storePath));
    service.refresh();
    const int rounds = total > 20000 ? 30 : 500;
    auto time = [&](const char *name, auto fn) {
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) {
            auto a = std::chrono::steady_clock::now();
            fn();
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
        }
        std::sort(ms.begin(), ms.end());
        // p50 is the middle sorted sample and p99 the one at 99 percent: with 500 rounds that is
        // index 495, and with 30 rounds it is index 29, the slowest.
        std::printf("%s: p50 %.2f ms, p99 %.2f ms (runs %zu)\n", name, ms[ms.size() / 2], ms[ms.size() * 99 / 100],
                    service.model()->runs.size());
    };
    // The two bodies every collect that changed something renders, alone.
    {
        // The model is taken once, so both bodies are built from the same Model in every round.
        const auto model = service.model();
        time("landscape body", [&] { return buildLandscape(*model).dump(); });
        time("today body", [&] { return tarsel::encodeRecord(todayReading(*model)); });
    }
    // Over HTTP, as the app asks (bodies are made once per collect, then served).
    HttpServer server(service);
    // Port 0 lets bind pick a free port, and the port it returns is the one the client uses.
    const int port = server.bind(0);
    server.start();
    httplib::Client client("127.0.0.1", port);
    const httplib::Headers headers{{"X-Tarsel-Client", "desktop"}};
    time("GET /api/landscape", [&] { return client.Get("/api/landscape?window=live", headers); });
    time("GET /api/today", [&] { return client.Get("/api/today", headers); });
    time("GET /api/log", [&] { return client.Get("/api/log", headers); });
    // The first answer after a collect pays for the Model and the bodies.
    std::vector<double> ms;
    for (int i = 0; i < 30; ++i) {
        auto a = std::chrono::steady_clock::now();
        service.refresh();
        client.Get("/api/landscape?window=live", headers);
        client.Get("/api/today", headers);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(ms.begin(), ms.end());
    // ms.back() is the worst of the 30 rounds, as the list is sorted.
    std::printf("new Model + first landscape and today: p50 %.1f ms, max %.1f ms\n", ms[ms.size() / 2], ms.back());
    server.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
