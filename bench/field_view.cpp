// The FIELD in a window: what the presenter, the readback and the view add to a frame,
// at 1200 × 750 on the busy day.
//   build/bench/bench_field_view [--seconds S] [--idle-seconds S] [document.json]
// Prints frames delivered per second against the engine's own frame time, the main
// thread's paint time, input-to-shown latency, the label layout per frame, and the
// process's CPU while an idle FIELD (no live disturbances, no couplings) sits still.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <vector>

#include "BenchStats.hpp"
#include "engine/FieldEngine.hpp"
#include "labels/Annotations.hpp"
#include "labels/FieldLabelOverlay.hpp"
#include "present/MediaClock.hpp"
#include "view/FieldView.hpp"

using namespace tarsel;
using bench::cpuSeconds;
using bench::percentile;

namespace {

// Times the main thread's share of each paint.
class TimedFieldView final : public FieldView {
public:
    using FieldView::FieldView;
    // Filled on each paint and cleared just before the delivery window, so it holds only that
    // window's paints.
    std::vector<double> paintMs;

protected:
    void paintEvent(QPaintEvent *event) override {
        const double start = mediaClock();
        FieldView::paintEvent(event);
        paintMs.push_back((mediaClock() - start) * 1000);
    }
};

// Frame records with tokens, and when each token was shown.
class Recorder final : public FrameObserver {
public:
    // The returned token is the record's index, so framePresented's token finds its record again;
    // this holds only while records is not cleared between the two calls.
    std::optional<int> frameRendered(const FrameRecord &record) override {
        std::lock_guard g(lock);
        records.push_back(record);
        return int(records.size() - 1);
    }
    // Pairs each shown token with the time given, which the latency below compares with mediaClock
    // readings.
    void framePresented(int token, double time) override {
        std::lock_guard g(lock);
        shown.emplace_back(token, time);
    }
    std::mutex lock;
    std::vector<FrameRecord> records;
    std::vector<std::pair<int, double>> shown;
};

void wait(double seconds) { QTest::qWait(int(seconds * 1000)); }

}  // namespace

int main(int argc, char **argv) {
    if (!qEnvironmentVariableIsSet("DISPLAY") && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    double seconds = 10, idleSeconds = 20;
    QString path = QString(TARSEL_FIXTURES) + "/busy-day.landscape.json";
    const QStringList args = app.arguments();
    // --seconds and --idle-seconds take the next argument; anything else is the document path, and
    // the last one wins.
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--seconds" && i + 1 < args.size()) seconds = args[++i].toDouble();
        else if (args[i] == "--idle-seconds" && i + 1 < args.size()) idleSeconds = args[++i].toDouble();
        else path = args[i];
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench_field_view: cannot read %s\n", qPrintable(path));
        return 1;
    }
    const QByteArray busy = file.readAll();

    FieldEngine engine(1200, 750);
    engine.setLandscape(std::string(busy.constData(), size_t(busy.size())));
    TimedFieldView view(engine, PresentationBackend::viewDisplayLink, Pacing::linkRate);
    view.resize(1200, 750);
    // Kept by name because the label layout below reuses its labels and counts.
    const Annotations annotations(std::string_view(busy.constData(), size_t(busy.size())), false);
    view.setAnnotations(annotations);
    auto recorder = std::make_shared<Recorder>();
    view.show();
    while (!view.presenter()) QTest::qWait(10);
    view.presenter()->setObserver(recorder);
    wait(14);  // the plinths fade in and settle, as in a window left open

    // Delivery: frames rendered and shown over the window of time.
    {
        // Cleared under the lock because the observer calls can come in at any time; this empties
        // the settle period's records.
        std::lock_guard g(recorder->lock);
        recorder->records.clear();
        recorder->shown.clear();
    }
    view.paintMs.clear();
    const double start = mediaClock();
    wait(seconds);
    const double elapsed = mediaClock() - start;
    std::vector<double> hostMs, cpuMs, intervalMs;
    // Counts how many frames asked for each cadence stride; a stride of 0 prints with the word
    // idle.
    std::map<uint32_t, int> strides;
    size_t shownFrames;
    {
        std::lock_guard g(recorder->lock);
        for (size_t i = 0; i < recorder->records.size(); ++i) {
            const auto &r = recorder->records[i];
            hostMs.push_back(r.hostMs), cpuMs.push_back(r.cpuMs);
            ++strides[r.cadence.stride];
            // Gaps between successive callback times, scaled from seconds to milliseconds; n
            // records give n-1 gaps.
            if (i > 0) intervalMs.push_back((r.callback - recorder->records[i - 1].callback) * 1000);
        }
        shownFrames = recorder->shown.size();
    }
    std::printf("busy day, settled, 1200 x 750, %.0f s\n", elapsed);
    // Rendered counts frameRendered calls and shown counts framePresented calls over the same
    // window.
    std::printf("  frames shown            %.1f per second (%zu rendered, %zu shown)\n", double(shownFrames) / elapsed,
                hostMs.size(), shownFrames);
    std::printf("  frame to frame          median %.1f ms  p95 %.1f ms  (compare bench_frame_time's settled median)\n",
                percentile(intervalMs, 0.5), percentile(intervalMs, 0.95));
    std::printf("  fe_render call          median %.1f ms  (the device works on after it returns)\n",
                percentile(hostMs, 0.5));
    std::printf("  cadence asked           ");
    for (auto [stride, count] : strides) std::printf(" %s%u: %d", stride ? "stride " : "idle", stride, count);
    std::printf("\n");
    std::printf("  main-thread paint       median %.2f ms  p95 %.2f ms  (%zu paints)\n", percentile(view.paintMs, 0.5),
                percentile(view.paintMs, 0.95), view.paintMs.size());

    // Input to the first shown frame that applied it.
    std::vector<double> latency;
    // Thirty wheel events at the view's centre, a quarter second apart, with a vertical pixel
    // delta that alternates between +6 and -6.
    for (int i = 0; i < 30; ++i) {
        wait(0.25);
        const double sent = mediaClock();
        const QPointF at(600, 375);
        QWheelEvent e(at, view.mapToGlobal(at), QPoint(0, i % 2 ? 6 : -6), QPoint(0, 0), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(&view, &e);
        // Polls every 5 ms for up to 100 tries, about half a second. An input whose frame is not
        // shown in that time adds no sample, so the count printed can be below 30.
        for (int spin = 0; spin < 100; ++spin) {
            QTest::qWait(5);
            std::lock_guard g(recorder->lock);
            auto shown = std::find_if(recorder->shown.begin(), recorder->shown.end(), [&](const auto &s) {
                // A shown frame applied the input if its record's input timestamp is at or after
                // the send time; the token indexes records directly.
                return recorder->records[size_t(s.first)].inputTimestamp >= sent;
            });
            if (shown != recorder->shown.end()) {
                latency.push_back((shown->second - sent) * 1000);
                break;
            }
        }
    }
    // A display period of 1000/60, 16.7 ms, is printed for scale.
    std::printf("  input to shown frame    median %.1f ms  p95 %.1f ms  (%zu inputs; a display period is %.1f ms)\n",
                percentile(latency, 0.5), percentile(latency, 0.95), latency.size(), 1000.0 / 60);

    // Label layout alone, as the render thread runs it after each frame.
    {
        // A separate overlay fed the same labels, so the timing covers layout alone and not
        // drawing.
        FieldLabelOverlay overlay;
        overlay.setScale(1);
        overlay.setLabels(annotations.labels());
        overlay.setSummaryValues(annotations.activeAgentCount(), annotations.machineCount());
        std::vector<double> layoutMs;
        for (int i = 0; i < 600; ++i) {
            // The first two camera values cycle every 50 and 20 iterations, so successive layouts
            // don't see the same camera.
            FrameCamera camera{1 + 0.001 * (i % 50), 580.0 + i % 20, 406, 1200, 750};
            const double t = mediaClock();
            overlay.setCamera(camera, ZoomBand::environment);
            overlay.layout();
            // Taking the snapshot is inside the timed span.
            auto snapshot = overlay.snapshot();
            layoutMs.push_back((mediaClock() - t) * 1000);
        }
        std::printf("  label layout            median %.3f ms  p95 %.3f ms  (%zu labels)\n", percentile(layoutMs, 0.5),
                    percentile(layoutMs, 0.95), annotations.labels().size());
    }

    // An idle FIELD: the busy day without its disturbances and couplings.
    QJsonObject root = QJsonDocument::fromJson(busy).object();
    // Emptying disturbances and couplings keeps the rest of the document as it was.
    QJsonObject landscape = root["landscape"].toObject();
    landscape["disturbances"] = QJsonArray();
    landscape["couplings"] = QJsonArray();
    root["landscape"] = landscape;
    const QByteArray still = QJsonDocument(root).toJson(QJsonDocument::Compact);
    engine.setLandscape(std::string(still.constData(), size_t(still.size())));
    view.setAnnotations(Annotations(std::string_view(still.constData(), size_t(still.size())), false));
    // The engine and the annotations now have a new document, so the presenter is woken to draw
    // it.
    view.presenter()->wake(Wake::change);
    wait(8);  // the disturbances fade out and the FIELD stops
    size_t framesBefore;
    {
        std::lock_guard g(recorder->lock);
        // Frames recorded before the idle span; they are subtracted afterwards so that only frames
        // drawn while idle are counted.
        framesBefore = recorder->records.size();
    }
    const double cpuStart = cpuSeconds(), idleStart = mediaClock();
    wait(idleSeconds);
    const double cpu = cpuSeconds() - cpuStart, idleElapsed = mediaClock() - idleStart;
    // The lock is held to the end of main, so the observer cannot add records while they are read.
    std::lock_guard g(recorder->lock);
    // CPU percent is CPU seconds over wall seconds: 0.2 s of CPU over 20 s is 1 % of one core.
    std::printf("idle FIELD, %.0f s\n  frames drawn            %zu\n  process CPU             %.3f %% of one core\n",
                idleElapsed, recorder->records.size() - framesBefore, cpu / idleElapsed * 100);
    return 0;
}
