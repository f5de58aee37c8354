// From a click on a TODAY figure to its activity reading drawn in the inspector, over a
// store of 14 days × 2,000 runs: the request through HTTP to the Core (in this process,
// on its own threads), its decoding, then the reading view's layout and one paint at the
// inspector's width (offscreen unless a display is given). Every TODAY figure, over today
// and over the last seven days.
//   build/bench/bench_click_reading [runs per day] [repeats]
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "CoreClient.hpp"
#include "clock.hpp"
#include "core_service.hpp"
#include "history_store.hpp"
#include "http_server.hpp"
#include "inspector/InspectorContent.hpp"
#include "readings/ReadingView.hpp"
#include "startup/TodayTarget.hpp"

using namespace tarsel;

int main(int argc, char **argv) {
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int runsPerDay = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
    QApplication app(argc, argv);

    const auto dir = std::filesystem::temp_directory_path() / "tarsel-bench-click-reading";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    core::CoreConfig config;
    config.storePath = (dir / "events.db").string();
    config.host = {"m-bench", "bench", "desktop", false};
    core::writeHistoryStore(config.storePath, runsPerDay, core::nowMs());
    core::CoreService service(config, std::make_unique<core::Store>(config.storePath));
    service.refresh();
    service.history();  // the past days' Model, as after the Core's first landscape
    core::HttpServer server(service);
    const int port = server.bind(0);
    server.start();
    const CoreClient client("http://127.0.0.1:" + std::to_string(port));

    ReadingView view;
    view.resize(520, 900);
    view.show();
    QApplication::processEvents();

    std::vector<double> all;
    for (ReadingRequest::Scope scope : {ReadingRequest::Scope::today, ReadingRequest::Scope::last7d}) {
        for (TodayTarget target : allTodayTargets) {
            const ReadingRequest request = readingRequest(target).scoped(scope);
            std::vector<double> core, shown;
            for (int i = 0; i < repeats; ++i) {
                view.setContent(std::nullopt);
                const auto start = std::chrono::steady_clock::now();
                const auto reading = client.reading(request, false);
                const auto answered = std::chrono::steady_clock::now();
                view.setContent(readingContent(target, request, reading));
                view.repaint();
                const auto drawn = std::chrono::steady_clock::now();
                core.push_back(std::chrono::duration<double, std::milli>(answered - start).count());
                shown.push_back(std::chrono::duration<double, std::milli>(drawn - start).count());
                if (!reading) {
                    std::printf("%s: no reading\n", qPrintable(commandLineName(target)));
                    return 1;
                }
            }
            std::sort(core.begin(), core.end());
            std::sort(shown.begin(), shown.end());
            std::printf("%-14s %-8s Core and decoding p50 %6.1f ms  p99 %6.1f ms · drawn p50 %6.1f ms  p99 %6.1f ms\n",
                        qPrintable(commandLineName(target)), scope == ReadingRequest::Scope::today ? "today" : "last-7d",
                        core[core.size() / 2], core[core.size() * 99 / 100], shown[shown.size() / 2],
                        shown[shown.size() * 99 / 100]);
            all.insert(all.end(), shown.begin(), shown.end());
        }
    }
    std::sort(all.begin(), all.end());
    std::printf("click to drawn reading: p50 %.1f ms, p99 %.1f ms, worst %.1f ms over %zu clicks\n", all[all.size() / 2],
                all[all.size() * 99 / 100], all.back(), all.size());
    server.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
