#pragma once
// Draws the FIELD only when it needs to be drawn. On the render thread it takes display
// refreshes from the driver, asks the engine for a frame when one is due, reads it back
// and hands it to the view with its labels, then follows the cadence the engine asks
// for: every refresh, every n-th, or none until something wakes it. Frames can be held
// for named reasons, and the latency governor drops one frame when presentations keep
// arriving late.
//
// Every field below the camera lock is touched only on the render thread; the public
// operations post their bodies there and return at once.
//
// A remote viewer (a paired display reading this machine's FIELD) must not freeze when
// the window does: while one is attached and a hold is active, the presenter keeps
// stepping the engine and drawing into its own drawables at most every 250 ms, with
// nothing handed to the view; once the engine goes idle it draws nothing more until a
// wake, and only repeats "drawn" about once a second, the picture being unchanged.
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "engine/FieldTypes.hpp"
#include "present/FrameObserver.hpp"
#include "present/LatencyGovernor.hpp"
#include "present/PresentationDriver.hpp"
#include "present/PresentationOptions.hpp"

namespace tarsel {

class FieldEngine;
class RenderThread;
class DrawableRing;
class Drawable;
class FieldLabelOverlay;
struct OverlaySnapshot;

enum class Wake { input, change };

// A finished frame on its way to the view.
struct PresentedFrame {
    std::shared_ptr<Drawable> drawable;
    std::shared_ptr<const OverlaySnapshot> labels;
    FrameCamera camera;
    double expected = 0;
    double period = 0;
    std::optional<int> token;
};

class FieldPresenter {
public:
    FieldPresenter(FieldEngine &engine, std::unique_ptr<PresentationDriver> driver, RenderThread &thread,
                   DrawableRing &drawables, Pacing pacing);

    void start(double displayHz);
    void setDisplayRate(double hz);
    void wake(Wake wake);
    void setHeld(bool held, const std::string &reason);
    // Whether someone away from this screen is watching the FIELD (render thread, posted).
    void setRemoteViewer(bool attached);
    // Told on the render thread after every drawn frame, and about once a second while a
    // remote viewer waits on an idle FIELD; it must return at once. Posted like the rest.
    void setOnFrameDrawn(std::function<void()> listener);
    // The drawables' size in pixels, applied from the next frame on.
    void setDrawableSize(uint32_t width, uint32_t height);

    std::optional<FrameCamera> lastCamera() const;
    LatencyGovernor &governor() { return *governor_; }
    Pacing pacing() const { return pacing_; }
    void setObserver(std::weak_ptr<FrameObserver> observer);
    // Set once by the view before start; laid out after every drawn frame.
    void setLabels(FieldLabelOverlay *labels) { labels_ = labels; }
    // Receives every finished frame, on the render thread.
    void setFrameSink(std::function<void(PresentedFrame)> sink) { sink_ = std::move(sink); }
    // The view painted a frame: the observer and the governor hear of it (any thread).
    void presented(const PresentedFrame &frame, double presentedTime);

    // Follows the cadence a frame asked for (render thread; frames call it after drawing).
    void applyCadence(Cadence cadence);

    // Render-thread state, for tests that inspect it from the render thread.
    std::optional<int> stride() const { return stride_; }
    bool isPaused() const { return driver_->isPaused(); }
    const std::set<std::string> &holds() const { return holds_; }
    bool started() const { return started_; }
    double displayHz() const { return displayHz_; }
    bool remoteViewer() const { return remoteViewer_; }

    // The remote viewer's slowest and idle pace, in seconds.
    static constexpr double remoteInterval = 0.25;
    static constexpr double remoteKeepAlive = 1.0;

private:
    bool due();
    void frame(FrameRequest request);
    void drawn(double now);
    void scheduleRemote();
    void remoteTick();
    void drawOffscreen(double now);
    void notify(const std::string &name);
    std::shared_ptr<FrameObserver> observer() const;

    FieldEngine &engine_;
    std::unique_ptr<PresentationDriver> driver_;
    RenderThread &thread_;
    DrawableRing &drawables_;
    const Pacing pacing_;
    std::shared_ptr<LatencyGovernor> governor_ = std::make_shared<LatencyGovernor>();
    FieldLabelOverlay *labels_ = nullptr;
    std::function<void(PresentedFrame)> sink_;

    mutable std::mutex observerLock_;
    std::weak_ptr<FrameObserver> observer_;

    mutable std::mutex cameraLock_;
    std::optional<FrameCamera> lastCamera_;

    double displayHz_ = 60;
    std::optional<int> stride_ = 1;
    double lastTarget_ = 0;
    bool started_ = false;
    long long refresh_ = 0;
    long long nextDrawAt_ = 0;
    std::set<std::string> holds_;

    bool remoteViewer_ = false;
    std::function<void()> onFrameDrawn_;
    std::unique_ptr<QTimer> remoteTimer_;  // made on the render thread when first needed
    double remoteServedAt_ = 0;            // last drawn frame or offscreen attempt; 0 = none
    bool remoteIdle_ = false;              // the last offscreen frame asked for no more
};

}  // namespace tarsel
