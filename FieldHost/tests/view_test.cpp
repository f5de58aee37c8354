// FieldView in a real QApplication with a real engine and presenter on lavapipe:
// frames reach the view and equal the engine's export, holds stop frames, and every
// gesture becomes the input and selection it should.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>
#include <atomic>
#include <cmath>

#include "engine/FieldEngine.hpp"
#include "support/Fixture.hpp"
#include "support/FrameCounter.hpp"
#include "labels/Annotations.hpp"
#include "view/FieldView.hpp"

using namespace tarsel;
using tarsel::testing::FrameCounter;
using tarsel::testing::fixture;

namespace {

class RecordingDelegate final : public FieldViewDelegate {
public:
    void fieldViewDidSelect(FieldView &, const std::optional<Hit> &hit) override { calls.push_back(hit); }
    std::vector<std::optional<Hit>> calls;
};

template <class F>
bool waitFor(F condition, int ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) return false;
        QTest::qWait(10);
    }
    return true;
}

void mouse(QWidget &w, QEvent::Type type, QPointF p, Qt::MouseButtons buttons) {
    QMouseEvent e(type, p, w.mapToGlobal(p), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(&w, &e);
}

void wheel(QWidget &w, QPointF p, QPoint angle, QPoint pixels, Qt::KeyboardModifiers modifiers) {
    QWheelEvent e(p, w.mapToGlobal(p), pixels, angle, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&w, &e);
}

class ViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        engine = new FieldEngine(600, 400);
        document = new std::string(fixture("busy-day.landscape.json"));
        engine->setLandscape(*document);
    }
    static void TearDownTestSuite() {
        delete engine;
        delete document;
    }

    void SetUp() override {
        view = std::make_unique<FieldView>(*engine, PresentationBackend::viewDisplayLink, Pacing::linkRate);
        view->resize(600, 400);
        view->setAnnotations(Annotations(*document, false));
        view->delegate = &delegate;
        view->show();
        ASSERT_TRUE(waitFor([&] { return view->presenter() && view->lastFrameCamera(); }));
        view->presenter()->setObserver(counter);
    }
    void TearDown() override {
        engine->input(FieldInput::home(), 0);
        view.reset();
    }

    // Waits until the camera stops moving (the engine eases towards its goal): equal over
    // three frames in a row, however slowly frames come on a busy machine.
    FrameCamera settledCamera() {
        std::optional<FrameCamera> last;
        int equal = 0;
        for (int i = 0; i < 300 && equal < 3; ++i) {
            const int from = counter->frames;
            // Two frames later the camera read is one of a frame drawn after `from`.
            waitFor([&] { return counter->frames >= from + 2; });
            auto now = view->lastFrameCamera();
            equal = now && last && *now == *last ? equal + 1 : 0;
            last = now;
        }
        return *last;
    }

    // A running disturbance the engine picks at its note's position.
    std::pair<std::string, QPointF> pickableDisturbance() {
        const FrameCamera camera = settledCamera();
        for (const auto &[id, note] : view->annotations().notes()) {
            if (note.kind != EntityNote::Kind::run || note.rawStatus != "running") continue;
            const auto p = camera.toView(note.wx, note.wy);
            auto hit = engine->pick(p.x, p.y);
            if (hit && hit->id == id && hit->kind == Hit::Kind::disturbance) return {id, QPointF(p.x, p.y)};
        }
        return {};
    }

    static inline FieldEngine *engine = nullptr;
    static inline std::string *document = nullptr;
    std::unique_ptr<FieldView> view;
    RecordingDelegate delegate;
    std::shared_ptr<FrameCounter> counter = std::make_shared<FrameCounter>();
};

}  // namespace

TEST_F(ViewTest, FramesHandedToTheViewEqualTheEnginesExport) {
    view->presenter()->setHeld(true, "view");
    QTest::qWait(400);  // a frame in flight lands
    const int frames = counter->frames;
    const QImage frame = view->latestFrameImage();
    const auto exported = engine->exportImage(1);
    ASSERT_EQ(frame.size(), QSize(600, 400));
    ASSERT_EQ(exported.width, 600u);
    int worst = 0;
    for (int y = 0; y < 400; ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(frame.constScanLine(y));
        for (int x = 0; x < 600; ++x) {
            const uint8_t *rgba = &exported.rgba[(size_t(y) * 600 + x) * 4];
            worst = std::max({worst, std::abs(qRed(row[x]) - rgba[0]), std::abs(qGreen(row[x]) - rgba[1]),
                              std::abs(qBlue(row[x]) - rgba[2])});
        }
    }
    EXPECT_LE(worst, 1);

    // Held: no frame is drawn, whatever wakes it, until the hold is released.
    view->zoomIn();
    QTest::qWait(500);
    EXPECT_EQ(counter->frames, frames);
    view->presenter()->setHeld(false, "view");
    EXPECT_TRUE(waitFor([&] { return counter->frames > frames; }));

    // Hiding the window is a hold the application places; a hidden view keeps its frame.
    view->hide();
    EXPECT_FALSE(view->latestFrameImage().isNull());
}

TEST_F(ViewTest, AClickSelectsAndAShortDragStaysAClickWhileALongerOneDoesNot) {
    auto [id, p] = pickableDisturbance();
    ASSERT_FALSE(id.empty());

    // Moves of 3 points between events stay a click.
    mouse(*view, QEvent::MouseButtonPress, p, Qt::LeftButton);
    mouse(*view, QEvent::MouseMove, p + QPointF(3, 0), Qt::LeftButton);
    mouse(*view, QEvent::MouseMove, p + QPointF(6, 0), Qt::LeftButton);
    mouse(*view, QEvent::MouseButtonRelease, p + QPointF(6, 0), Qt::NoButton);
    // The small pans moved the FIELD by 6 points; the release point was still on it or not,
    // but the press was a click: the delegate heard of it.
    ASSERT_EQ(delegate.calls.size(), 1u);

    settledCamera();
    auto [id2, p2] = pickableDisturbance();
    ASSERT_FALSE(id2.empty());
    delegate.calls.clear();
    mouse(*view, QEvent::MouseButtonPress, p2, Qt::LeftButton);
    mouse(*view, QEvent::MouseButtonRelease, p2, Qt::NoButton);
    ASSERT_EQ(delegate.calls.size(), 1u);
    ASSERT_TRUE(delegate.calls[0]);
    EXPECT_EQ(delegate.calls[0]->kind, Hit::Kind::disturbance);
    EXPECT_EQ(delegate.calls[0]->id, id2);
    EXPECT_EQ(view->selection(), delegate.calls[0]);

    // One move of 5 points makes a drag: nothing is selected on release.
    delegate.calls.clear();
    mouse(*view, QEvent::MouseButtonPress, QPointF(300, 200), Qt::LeftButton);
    mouse(*view, QEvent::MouseMove, QPointF(305, 200), Qt::LeftButton);
    mouse(*view, QEvent::MouseButtonRelease, QPointF(305, 200), Qt::NoButton);
    EXPECT_TRUE(delegate.calls.empty());
    EXPECT_EQ(view->selection()->id, id2);

    // Escape clears the selection and tells the delegate.
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_FALSE(view->selection());
    ASSERT_EQ(delegate.calls.size(), 1u);
    EXPECT_FALSE(delegate.calls[0]);
}

TEST_F(ViewTest, WheelLinesPanFortyPointsAndControlZoomsAboutThePointer) {
    const FrameCamera before = settledCamera();
    wheel(*view, QPointF(300, 200), QPoint(0, -120), QPoint(), Qt::NoModifier);
    const FrameCamera panned = settledCamera();
    EXPECT_NEAR((panned.cy - before.cy) * panned.scale(), 40, 0.5);
    EXPECT_NEAR(panned.cx, before.cx, 1e-6);

    // Ctrl and one line up: zoom by e^0.48 with the world point under the pointer held.
    const QPointF at(150, 100);
    const double worldX = (at.x() - panned.width / 2) / panned.scale() + panned.cx;
    const double worldY = (at.y() - panned.height / 2) / panned.scale() + panned.cy;
    wheel(*view, at, QPoint(0, 120), QPoint(), Qt::ControlModifier);
    const FrameCamera zoomed = settledCamera();
    EXPECT_NEAR(zoomed.zoom / panned.zoom, std::exp(0.48), 1e-3);
    const auto p = zoomed.toView(worldX, worldY);
    EXPECT_NEAR(p.x, at.x(), 0.5);
    EXPECT_NEAR(p.y, at.y(), 0.5);

    // A precise (pixel) delta pans by its own points.
    wheel(*view, QPointF(300, 200), QPoint(0, 30), QPoint(25, 0), Qt::NoModifier);
    const FrameCamera precise = settledCamera();
    EXPECT_NEAR((precise.cx - zoomed.cx) * precise.scale(), -25, 0.5);
}

TEST_F(ViewTest, GesturesAreIgnoredWhileLiveInputIsOff) {
    int ignored = 0, interactions = 0;
    view->onIgnoredInput = [&] { ++ignored; };
    view->onInteraction = [&] { ++interactions; };
    view->acceptsLiveInput = false;
    const FrameCamera before = settledCamera();
    wheel(*view, QPointF(300, 200), QPoint(0, -120), QPoint(), Qt::NoModifier);
    mouse(*view, QEvent::MouseButtonPress, QPointF(300, 200), Qt::LeftButton);
    mouse(*view, QEvent::MouseButtonRelease, QPointF(300, 200), Qt::NoButton);
    EXPECT_EQ(ignored, 3);
    EXPECT_EQ(interactions, 0);
    EXPECT_EQ(settledCamera(), before);
    view->acceptsLiveInput = true;
    wheel(*view, QPointF(300, 200), QPoint(0, -120), QPoint(), Qt::NoModifier);
    EXPECT_EQ(interactions, 1);
}

TEST_F(ViewTest, ASelectedEntityStaysInPlaceAcrossAResize) {
    auto [id, p] = pickableDisturbance();
    ASSERT_TRUE(view->selectEntity(id));
    const FrameCamera before = settledCamera();
    const auto note = *view->annotations().note(id);
    const auto was = before.toView(note.wx, note.wy);
    view->keepSelectionInPlace();
    ASSERT_TRUE(view->keep());
    view->resize(420, 400);
    const FrameCamera after = settledCamera();
    ASSERT_EQ(after.width, 420);
    const auto now = after.toView(note.wx, note.wy);
    EXPECT_NEAR(now.x, was.x, 1.0);
    EXPECT_NEAR(now.y, was.y, 1.0);
    // A gesture that moves the camera lets go of the point.
    view->zoomIn();
    EXPECT_FALSE(view->keep());
}

TEST_F(ViewTest, NewAnnotationsWithoutTheSelectionClearIt) {
    auto [id, p] = pickableDisturbance();
    ASSERT_TRUE(view->selectEntity(id));
    delegate.calls.clear();
    view->setAnnotations(Annotations("{}", false));
    EXPECT_FALSE(view->selection());
    ASSERT_EQ(delegate.calls.size(), 1u);
    EXPECT_FALSE(delegate.calls[0]);
    // select by id for display only: unknown ids clear, nothing is told.
    view->setAnnotations(Annotations(*document, false));
    view->select(id);
    EXPECT_EQ(view->selection()->id, id);
    view->select(std::string("no-such-entity"));
    EXPECT_FALSE(view->selection());
    EXPECT_EQ(delegate.calls.size(), 1u);
}

TEST(FieldViewWithoutWindow, NeverStartsAPresenterNorSelects) {
    FieldEngine engine(200, 100);
    FieldView view(engine, PresentationBackend::viewDisplayLink, Pacing::linkRate);
    view.setAnnotations(Annotations(fixture("busy-day.landscape.json"), false));
    view.resize(0, 300);  // a zero-size view resizes nothing
    EXPECT_FALSE(view.presenter());
    EXPECT_FALSE(view.lastFrameCamera());
    EXPECT_FALSE(view.selectEntity(view.annotations().notes().begin()->first));
    view.setLoadScale(0.5);
    view.resize(1000, 600);
    EXPECT_DOUBLE_EQ(view.renderScale(), 0.5);
}
