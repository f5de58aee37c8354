// Pacing: option resolution, the latency governor, and the presenter's wakes, holds,
// strides and display rates, driven through a recording driver on the real render thread;
// and the frames a remote viewer keeps coming while the window is held.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "engine/FieldEngine.hpp"
#include "present/DrawableRing.hpp"
#include "present/FieldPresenter.hpp"
#include "present/LatencyGovernor.hpp"
#include "present/MediaClock.hpp"
#include "present/PresentationOptions.hpp"
#include "present/RenderThread.hpp"
#include "support/Fixture.hpp"

using namespace tarsel;
using tarsel::testing::fixture;

TEST(PresentationOptions, ArgumentsWinOverStoredPreferences) {
    using B = PresentationBackend;
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> stored;
        B expect;
    } backends[] = {
        {{}, std::nullopt, B::viewDisplayLink},
        {{}, "A", B::metalDisplayLink},
        {{}, "Bn", B::viewDisplayLink},
        {{}, "x", B::viewDisplayLink},
        {{"--presentation", "Bn"}, "A", B::viewDisplayLink},
        {{"--presentation", "A"}, std::nullopt, B::metalDisplayLink},
        {{"--presentation", "bogus"}, "A", B::metalDisplayLink},
        {{"--presentation"}, std::nullopt, B::viewDisplayLink},
        {{"--presentation", "A", "--presentation", "Bn"}, std::nullopt, B::metalDisplayLink},
    };
    for (const auto &c : backends) EXPECT_EQ(resolvePresentationBackend(c.args, c.stored), c.expect);
    struct PacingCase {
        std::vector<std::string> args;
        std::optional<std::string> stored;
        Pacing expect;
    } pacings[] = {
        {{}, std::nullopt, Pacing::linkRate},
        {{}, "count", Pacing::refreshCount},
        {{}, "other", Pacing::linkRate},
        {{"--pacing", "count"}, "link", Pacing::refreshCount},
        {{"--pacing", "unknown"}, std::nullopt, Pacing::linkRate},
        {{"--pacing", "unknown"}, "count", Pacing::refreshCount},
    };
    for (const auto &c : pacings) EXPECT_EQ(resolvePacing(c.args, c.stored), c.expect);
    EXPECT_EQ(summary(PresentationBackend::viewDisplayLink), "Bn · Vulkan readback");
    EXPECT_EQ(summary(PresentationBackend::metalDisplayLink), "A · Vulkan swapchain");
}

namespace {
constexpr double period = 1.0 / 64;  // exact in binary, so half a period late is exactly on time
void late(LatencyGovernor &g, int n) {
    for (int i = 0; i < n; ++i) g.note(100 + period, 100 - 0.01, period);
}
void onTime(LatencyGovernor &g, int n) {
    for (int i = 0; i < n; ++i) g.note(100 + period * 0.5, 100, period);  // exactly half a period is on time
}
}  // namespace

TEST(LatencyGovernor, TwelveLateFramesInARowSkipOneEleventDoNot) {
    LatencyGovernor g;
    late(g, 11);
    EXPECT_FALSE(g.takeSkip());
    onTime(g, 1);  // an on-time frame restarts the count
    late(g, 11);
    EXPECT_FALSE(g.takeSkip());
    late(g, 1);
    EXPECT_TRUE(g.takeSkip());
    EXPECT_FALSE(g.takeSkip());
    EXPECT_EQ(g.skips(), 1);
    // Dropped drawables (time 0) and a disabled governor note nothing.
    LatencyGovernor quiet;
    for (int i = 0; i < 20; ++i) quiet.note(0, 100, period);
    quiet.setEnabled(false);
    late(quiet, 20);
    EXPECT_FALSE(quiet.takeSkip());
}

TEST(LatencyGovernor, BacksOffExponentiallyAndRecoversAfter600OnTimeFrames) {
    LatencyGovernor g;
    std::vector<int> holdOffs;
    for (int round = 0; round < 9; ++round) {
        const int holdOff = g.backOff();
        holdOffs.push_back(holdOff);
        late(g, 12);
        ASSERT_TRUE(g.takeSkip()) << round;
        // The next holdOff presentations are not judged at all, late or not.
        late(g, holdOff + 11);
        EXPECT_FALSE(g.skipPending()) << round;
        onTime(g, 1);
    }
    EXPECT_EQ(holdOffs, (std::vector<int>{30, 60, 120, 240, 480, 960, 1920, 3600, 3600}));
    onTime(g, 598);  // the round's last frame was on time too
    EXPECT_EQ(g.backOff(), 3600);
    onTime(g, 1);
    EXPECT_EQ(g.backOff(), 30);
}

namespace {

// A driver that records what the presenter asks of it; refreshes are offered by hand.
class RecordingDriver final : public PresentationDriver {
public:
    PresentationBackend backend() const override { return PresentationBackend::viewDisplayLink; }
    bool isPaused() const override { return paused; }
    void start(std::function<void(FrameRequest)> frame, std::function<bool()> dueTest) override {
        onFrame = std::move(frame);
        due = std::move(dueTest);
    }
    void setRate(float r) override { rates.push_back(r); }
    void setPaused(bool p) override { paused = p; }
    void invalidate() override {}

    bool paused = false;
    std::vector<float> rates;
    std::function<void(FrameRequest)> onFrame;
    std::function<bool()> due;
};

class Events final : public FrameObserver {
public:
    void event(const std::string &name) override {
        std::lock_guard g(lock);
        names.push_back(name);
    }
    std::vector<std::string> take() {
        std::lock_guard g(lock);
        return std::exchange(names, {});
    }
    std::mutex lock;
    std::vector<std::string> names;
};

class PresenterTest : public ::testing::Test {
protected:
    void make(Pacing pacing) { make(pacing, engine, ring); }
    void make(Pacing pacing, FieldEngine &withEngine, DrawableRing &withRing) {
        auto d = std::make_unique<RecordingDriver>();
        driver = d.get();
        presenter = std::make_unique<FieldPresenter>(withEngine, std::move(d), thread, withRing, pacing);
        presenter->setObserver(events);
    }
    // Runs on the render thread after everything posted before, and waits for it.
    template <class F>
    auto onRender(F f) {
        std::packaged_task<decltype(f())()> task(f);
        auto result = task.get_future();
        thread.perform([&task] { task(); });
        return result.get();
    }
    void settle() {
        onRender([] { return 0; });
    }

    static void SetUpTestSuite() { sharedEngine = new FieldEngine(64, 48); }
    static void TearDownTestSuite() { delete sharedEngine; }
    static inline FieldEngine *sharedEngine = nullptr;

    void SetUp() override { thread.startAndWait(); }

    FieldEngine &engine = *sharedEngine;
    DrawableRing ring{*sharedEngine};
    RenderThread thread;
    RecordingDriver *driver = nullptr;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::unique_ptr<FieldPresenter> presenter;
};

}  // namespace

TEST_F(PresenterTest, WakesFollowTheirKindAndStrideRules) {
    make(Pacing::refreshCount);
    presenter->wake(Wake::input);  // before start: ignored
    presenter->start(60);
    settle();
    EXPECT_EQ(events->take(), (std::vector<std::string>{"started"}));
    EXPECT_EQ(driver->rates, (std::vector<float>{60}));

    onRender([&] {
        presenter->applyCadence(Cadence::every(3));
        return 0;
    });
    EXPECT_EQ(events->take(), (std::vector<std::string>{"stride:3"}));
    // Counting pacing: the next two refreshes are not due, the third is.
    EXPECT_EQ(onRender([&] { return std::vector<bool>{driver->due(), driver->due(), driver->due()}; }),
              (std::vector<bool>{false, false, true}));

    presenter->wake(Wake::change);  // running: nothing
    settle();
    EXPECT_TRUE(events->take().empty());
    EXPECT_EQ(onRender([&] { return presenter->stride(); }), 3);

    onRender([&] {
        presenter->applyCadence(Cadence::every(3));
        return 0;
    });
    presenter->wake(Wake::input);
    settle();
    EXPECT_EQ(events->take(), (std::vector<std::string>{"stride:1"}));
    EXPECT_TRUE(onRender([&] { return driver->due(); }));  // due at once

    onRender([&] {
        presenter->applyCadence(Cadence::idle());
        return 0;
    });
    EXPECT_TRUE(driver->paused);
    presenter->wake(Wake::change);  // paused: resumes
    settle();
    EXPECT_EQ(events->take(), (std::vector<std::string>{"paused", "resumed"}));
    EXPECT_FALSE(driver->paused);
}

TEST_F(PresenterTest, HoldsAreASetAndOverrideWakes) {
    make(Pacing::linkRate);
    presenter->setHeld(true, "view");  // before start: recorded, nothing else
    presenter->start(60);
    presenter->setHeld(false, "view");
    settle();
    EXPECT_EQ(events->take(), (std::vector<std::string>{"started", "released"}));

    presenter->setHeld(true, "hidden");
    presenter->setHeld(true, "hidden");
    settle();
    EXPECT_EQ(events->take(), (std::vector<std::string>{"held:hidden"}));
    EXPECT_TRUE(driver->paused);
    presenter->wake(Wake::input);
    settle();
    EXPECT_TRUE(events->take().empty());
    EXPECT_TRUE(driver->paused);

    presenter->setHeld(true, "withdrawn");
    presenter->setHeld(false, "hidden");
    settle();
    EXPECT_TRUE(events->take().empty());
    presenter->setHeld(false, "withdrawn");
    settle();
    EXPECT_EQ(events->take(), (std::vector<std::string>{"released"}));
    EXPECT_FALSE(driver->paused);

    // A refresh that arrives while held pauses the link again and draws nothing.
    presenter->setHeld(true, "view");
    onRender([&] {
        driver->paused = false;
        driver->onFrame(FrameRequest{ring.next(), 1, 1.02, period});
        return 0;
    });
    EXPECT_TRUE(driver->paused);
    EXPECT_FALSE(presenter->lastCamera());
}

TEST_F(PresenterTest, DisplayRatesFollowPacingAndStride) {
    make(Pacing::linkRate);
    presenter->start(60);
    onRender([&] {
        presenter->applyCadence(Cadence::every(2));
        return 0;
    });
    presenter->setDisplayRate(120);
    presenter->setDisplayRate(120);  // the same rate again: nothing
    settle();
    EXPECT_EQ(driver->rates, (std::vector<float>{60, 30, 60}));

    make(Pacing::refreshCount);
    presenter->start(60);
    onRender([&] {
        presenter->applyCadence(Cadence::every(2));
        return 0;
    });
    presenter->setDisplayRate(144);
    settle();
    EXPECT_EQ(driver->rates, (std::vector<float>{60, 144}));
}

namespace {

// The times (media clock) at which the presenter said a frame was drawn.
class DrawnTimes {
public:
    std::function<void()> listener() {
        return [this] {
            std::lock_guard g(lock);
            times.push_back(mediaClock());
        };
    }
    std::vector<double> take() {
        std::lock_guard g(lock);
        return std::exchange(times, {});
    }
    bool any() {
        std::lock_guard g(lock);
        return !times.empty();
    }
    std::mutex lock;
    std::vector<double> times;
};

}  // namespace

TEST_F(PresenterTest, ARemoteViewerKeepsAHeldFieldDrawingAtFourFramesASecond) {
    engine.setLandscape(fixture("busy-day.landscape.json"));  // running activities: never idle
    make(Pacing::linkRate);
    DrawnTimes drawn;
    presenter->setOnFrameDrawn(drawn.listener());
    presenter->setDrawableSize(64, 48);
    presenter->start(60);
    presenter->setHeld(true, "hidden");
    settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(drawn.take().empty()) << "held without a remote viewer: nothing";

    presenter->setRemoteViewer(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const auto times = drawn.take();
    // About eight in 2.1 s on an idle machine; a busy one draws fewer, never more.
    EXPECT_GE(times.size(), 4u);
    EXPECT_LE(times.size(), 9u);
    // Paced from each frame's start, so the render's own time jitters single gaps.
    if (times.size() >= 2)
        EXPECT_LE(double(times.size() - 1) / (times.back() - times.front()), 4.2) << times.size();
    EXPECT_TRUE(presenter->lastCamera());  // offscreen frames are real frames
    // The window's link stays paused, and observers hear nothing new.
    EXPECT_TRUE(driver->paused);
    EXPECT_EQ(events->take(), (std::vector<std::string>{"started", "held:hidden"}));

    presenter->setRemoteViewer(false);
    settle();
    drawn.take();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(drawn.take().empty()) << "detached: frames stop";

    // Released, the display link paces frames again: one offered refresh, one frame, and
    // no offscreen frames of the remote viewer's in between.
    presenter->setHeld(false, "hidden");
    presenter->setRemoteViewer(true);
    settle();
    EXPECT_FALSE(driver->paused);
    EXPECT_EQ(events->take(), (std::vector<std::string>{"released"}));
    drawn.take();
    onRender([&] {
        driver->onFrame(FrameRequest{ring.next(), mediaClock() + period, mediaClock() + 2 * period, period});
        return 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(drawn.take().size(), 1u);
    onRender([&] {
        presenter.reset();  // its timer lives on the render thread
        return 0;
    });
}

TEST_F(PresenterTest, AnIdleHeldFieldIsRepeatedOnceASecondAndDrawnAgainOnAChange) {
    // The busy day without anything that moves: it settles and the engine asks for nothing.
    QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(fixture("busy-day.landscape.json"))).object();
    QJsonObject landscape = root["landscape"].toObject();
    for (const char *key : {"masses", "disturbances", "plinths", "couplings", "strata"}) landscape[key] = QJsonArray();
    root["landscape"] = landscape;
    // An engine of its own: the suite's may still be fading out an earlier test's day.
    FieldEngine still(64, 48);
    DrawableRing stillRing{still};
    still.setLandscape(QJsonDocument(root).toJson(QJsonDocument::Compact).toStdString());
    make(Pacing::linkRate, still, stillRing);
    DrawnTimes drawn;
    presenter->setOnFrameDrawn(drawn.listener());
    presenter->setDrawableSize(64, 48);
    presenter->start(60);
    presenter->setHeld(true, "view");
    presenter->setRemoteViewer(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    const auto times = drawn.take();
    // A frame or two until the engine goes idle, then one a second.
    ASSERT_GE(times.size(), 3u);
    EXPECT_LE(times.size(), 6u);
    EXPECT_NEAR(times.back() - times[times.size() - 2], FieldPresenter::remoteKeepAlive, 0.1);

    // A change right after a repeat is drawn at the remote pace, not a second later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !drawn.take().empty(); }, 2000));
    const double woken = mediaClock();
    presenter->wake(Wake::change);
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawn.any(); }, 2000));
    EXPECT_LT(drawn.take().front() - woken, 0.5);
    onRender([&] {
        presenter.reset();
        return 0;
    });
}
