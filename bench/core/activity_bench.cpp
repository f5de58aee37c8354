// Latency of "/api/activity" over a store of 14 days x 2,000 runs: every request the app
// sends, in both scopes, through HTTP; and the Model of the past days it reads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>

#include "activity.hpp"
#include "clock.hpp"
#include "core_service.hpp"
#include "history_store.hpp"
#include "http_server.hpp"

using namespace tarsel::core;

// Builds a store of past days and serves it on a loopback port, then times 60 GETs of each query
// in each scope. An optional first argument sets the runs per day, which the store writer divides
// among 100 sessions.
int main(int argc, char **argv) {
    const int runsPerDay = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::string dir = (std::filesystem::temp_directory_path() / "tarsel-core-bench-activity").string();
    // Removing first means each run writes its store into an empty directory rather than onto one
    // left by an earlier run.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::int64_t now = nowMs();
    writeHistoryStore(dir + "/events.db", runsPerDay, now);
    CoreConfig config;
    config.storePath = dir + "/events.db";
    config.host = {"m-bench", "bench", "desktop", false};
    CoreService service(config, std::make_unique<Store>(config.storePath));
    service.refresh();
    auto a = std::chrono::steady_clock::now();
    // Timed on its own, after refresh and before any HTTP request, so the printed figure covers
    // this call alone.
    auto history = service.history();
    std::printf("the past days' Model: %zu runs built in %.0f ms; today %zu runs\n", history->runs.size(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count(),
                service.model()->runs.size());

    HttpServer server(service);
    // The port returned by bind is the one the client below dials.
    const int port = server.bind(0);
    server.start();
    httplib::Client client("127.0.0.1", port);
    const httplib::Headers headers{{"X-Tarsel-Client", "desktop"}};
    const char *queries[] = {"query=summary", "query=breakdown&by=executor", "query=summary&focus=lifecycle",
                             "query=summary&focus=duration", "query=availability&focus=tokens",
                             "query=availability&focus=waits", "query=availability", "query=breakdown&focus=errors&by=model",
                             "query=breakdown&by=model", "query=breakdown&by=project", "query=breakdown&by=agent",
                             "query=compare", "query=summary&focus=model%3Aclaude-opus-4-1",
                             "query=summary&focus=project%3Ap3"};
    std::vector<double> all;
    // Each of the 14 queries runs in both scopes, 60 times each: 1,680 requests in all.
    for (const char *scope : {"today", "last-7d"})
        for (const char *q : queries) {
            std::vector<double> ms;
            for (int i = 0; i < 60; ++i) {
                auto t = std::chrono::steady_clock::now();
                auto res = client.Get(std::string("/api/activity?") + q + "&scope=" + scope, headers);
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
                // A non-200 answer or a transport failure stops the benchmark at once with status
                // 1.
                if (!res || res->status != 200) {
                    std::printf("%s %s failed\n", q, scope);
                    return 1;
                }
            }
            std::sort(ms.begin(), ms.end());
            // With 60 readings, p50 is ms[30] and p99 is ms[59], the slowest reading.
            std::printf("%-45s %-8s p50 %6.2f ms  p99 %6.2f ms\n", q, scope, ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
            all.insert(all.end(), ms.begin(), ms.end());
        }
    // Pooled over every request: with 1,680 readings, p50 is all[840] and p99 is all[1663].
    std::sort(all.begin(), all.end());
    std::printf("every reading: p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu requests\n", all[all.size() / 2],
                all[all.size() * 99 / 100], all.back(), all.size());
    server.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
