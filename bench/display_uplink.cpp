// Frames for paired displays: the residual export's own time and size on the busy day,
// and what posting four of them a second costs the desktop's frames, at 1200 × 750.
//   build/bench/bench_display_uplink [--seconds S] [document.json]
// A loopback server plays the Core (one display connected). Prints the export time
// and bytes, then the window's frames without a display, with one connected, and the
// frames the display still gets while the window is hidden.
#include <QApplication>
#include <QFile>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <vector>

#include "displays/DisplayFrameUplink.hpp"
#include "BenchStats.hpp"
#include "engine/FieldEngine.hpp"
#include "labels/Annotations.hpp"
#include "present/MediaClock.hpp"
#include "support/LoopbackServer.hpp"
#include "view/FieldView.hpp"

using namespace tarsel;
using bench::cpuSeconds;
using bench::percentile;

namespace {

// Keeps every frame record the presenter reports, under a lock, and returns no token, so only
// rendered frames are counted here.
class Recorder final : public FrameObserver {
public:
    std::optional<int> frameRendered(const FrameRecord &record) override {
        std::lock_guard g(lock);
        records.push_back(record);
        return std::nullopt;
    }
    // Hands back the records so far and leaves the list empty; calling it after a wait discards
    // that wait's frames.
    std::vector<FrameRecord> take() {
        std::lock_guard g(lock);
        return std::exchange(records, {});
    }
    std::mutex lock;
    std::vector<FrameRecord> records;
};

// The Core's side: one display, always connected; the frames' body sizes as they arrive.
class FakeCore {
public:
    // The displays list always shows one connected display, so the uplink has somewhere to post.
    // Each frame post is answered 202, with seq equal to the number of bodies received so far.
    FakeCore()
        : server([this](httplib::Server &s, tarsel::testing::LoopbackServer &) {
              s.Get("/v1/displays", [](const httplib::Request &, httplib::Response &response) {
                  const nlohmann::json display = {{"deviceId", "d"}, {"name", "n"}, {"pairedAt", 1},
                                                  {"expiresAt", 2},  {"connected", true}};
                  response.set_content(nlohmann::json{{"displays", {display}}}.dump(), "application/json");
              });
              s.Post("/v1/frames", [this](const httplib::Request &request, httplib::Response &response) {
                  // The handler runs on the server's threads while main calls take, hence the
                  // lock.
                  std::lock_guard g(lock);
                  bodies.push_back(request.body.size());
                  response.status = 202;
                  response.set_content(nlohmann::json{{"seq", bodies.size()}, {"connected", 1}}.dump(),
                                       "application/json");
              });
          }) {}
    std::vector<size_t> take() {
        std::lock_guard g(lock);
        return std::exchange(bodies, {});
    }
    std::mutex lock;
    std::vector<size_t> bodies;
    tarsel::testing::LoopbackServer server;
};

// qWait keeps the event loop running, so frames and posts go on during the wait; the seconds are
// truncated to whole milliseconds.
void wait(double seconds) { QTest::qWait(int(seconds * 1000)); }

// Frames per second is the record count over the elapsed time, e.g. 600 records over 10 s is 60.
// Frame to frame is the gap between successive callback times, in seconds, scaled to milliseconds.
void window(const char *what, const std::vector<FrameRecord> &records, double elapsed) {
    std::vector<double> hostMs, intervalMs;
    for (size_t i = 0; i < records.size(); ++i) {
        hostMs.push_back(records[i].hostMs);
        if (i > 0) intervalMs.push_back((records[i].callback - records[i - 1].callback) * 1000);
    }
    std::printf("  %-26s %5.1f frames/s  frame to frame median %.1f ms  p95 %.1f ms  fe_render median %.1f ms\n", what,
                double(records.size()) / elapsed, percentile(intervalMs, 0.5), percentile(intervalMs, 0.95),
                percentile(hostMs, 0.5));
}

}  // namespace

int main(int argc, char **argv) {
    if (!qEnvironmentVariableIsSet("DISPLAY") && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    double seconds = 10;
    QString path = QString(TARSEL_FIXTURES) + "/busy-day.landscape.json";
    const QStringList args = app.arguments();
    // --seconds takes the next argument; any other argument is taken as the document path, and the
    // last one wins.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--seconds" && i + 1 < args.size()) seconds = args[++i].toDouble();
        else path = args[i];
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench_display_uplink: cannot read %s\n", qPrintable(path));
        return 1;
    }
    const QByteArray busy = file.readAll();
    const std::string document(busy.constData(), size_t(busy.size()));

    FieldEngine engine(1200, 750);
    engine.setLandscape(document);
    FieldView view(engine, PresentationBackend::viewDisplayLink, Pacing::linkRate);
    view.resize(1200, 750);
    view.setAnnotations(Annotations(document, false));
    auto recorder = std::make_shared<Recorder>();
    view.show();
    while (!view.presenter()) QTest::qWait(10);
    FieldPresenter &presenter = *view.presenter();
    presenter.setObserver(recorder);
    wait(14);  // the plinths fade in and settle, as in a window left open

    // The export alone, with the window held so nothing else uses the engine.
    presenter.setHeld(true, "bench");
    wait(0.5);
    std::vector<double> exportMs;
    size_t bytes = 0;
    // Twenty exports are made; bytes keeps the last one's size, which the lines below take as the
    // size of every frame.
    for (int i = 0; i < 20; ++i) {
        const double t = mediaClock();
        bytes = engine.exportResidual().size();
        exportMs.push_back((mediaClock() - t) * 1000);
    }
    presenter.setHeld(false, "bench");
    std::printf("busy day, settled, 1200 x 750\n");
    std::printf("  residual export            median %.1f ms  p95 %.1f ms  (the engine lock is held throughout)\n",
                percentile(exportMs, 0.5), percentile(exportMs, 0.95));
    // Base64 turns each started group of 3 bytes into 4 characters. For example, 30,000 bytes
    // become 40,000, so 4 frames a second is 156.3 KB/s, against 117.2 KB/s raw.
    std::printf("  residual projection        %zu bytes a frame, %.1f KB/s at 4 frames a second (%.1f KB/s as base64)\n",
                bytes, bytes * 4 / 1024.0, double((bytes + 2) / 3 * 4) * 4 / 1024.0);

    wait(1);
    // Drops the frames drawn during the hold and in the second after it, so the window starts
    // clean.
    recorder->take();
    double start = mediaClock();
    wait(seconds);
    window("no display", recorder->take(), mediaClock() - start);

    // Declared before the uplink's block, so the server is still there until the uplink is
    // destroyed.
    FakeCore core;
    DisplayEndpoint endpoint{1, 1, "core", "pin", 7443, core.server.base(), "bench-token"};
    {
        DisplayFrameUplink uplink(endpoint, engine, presenter, [](const std::string &line) {
            std::fprintf(stderr, "%s\n", line.c_str());
        });
        FeedReading reading;
        reading.spans = {{"FIELD — LIVE", false}};
        uplink.setHeadline(reading, {});
        wait(1);
        recorder->take();
        // Both takes drop what came in during the first second after the uplink was made.
        core.take();
        start = mediaClock();
        wait(seconds);
        double elapsed = mediaClock() - start;
        window("one display connected", recorder->take(), elapsed);
        std::vector<size_t> posted = core.take();
        size_t total = 0;
        for (size_t b : posted) total += b;
        // The average body size is zero when nothing was posted, which avoids a division by zero.
        std::printf("  frames posted              %.1f per second, %zu bytes a body on average\n",
                    double(posted.size()) / elapsed, posted.empty() ? 0 : total / posted.size());

        // With the presenter held, as for a hidden window, only the posts that still reach the
        // Core and the process CPU are measured.
        presenter.setHeld(true, "hidden");
        wait(1);
        core.take();
        const double cpuStart = cpuSeconds();
        start = mediaClock();
        wait(seconds);
        elapsed = mediaClock() - start;
        posted = core.take();
        std::printf("  window hidden              %.1f frames posted per second, process CPU %.0f %% of one core\n",
                    double(posted.size()) / elapsed, (cpuSeconds() - cpuStart) / elapsed * 100);
        presenter.setHeld(false, "hidden");
    }
    return 0;
}
