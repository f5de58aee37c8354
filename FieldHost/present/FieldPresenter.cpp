#include "present/FieldPresenter.hpp"

#include <algorithm>
#include <cmath>

#include "engine/FieldEngine.hpp"
#include "labels/FieldLabelOverlay.hpp"
#include "present/DrawableRing.hpp"
#include "present/MediaClock.hpp"
#include "present/RenderThread.hpp"

namespace tarsel {

FieldPresenter::FieldPresenter(FieldEngine &engine, std::unique_ptr<PresentationDriver> driver, RenderThread &thread,
                               DrawableRing &drawables, Pacing pacing)
    : engine_(engine), driver_(std::move(driver)), thread_(thread), drawables_(drawables), pacing_(pacing) {}

void FieldPresenter::setObserver(std::weak_ptr<FrameObserver> observer) {
    std::lock_guard guard(observerLock_);
    observer_ = std::move(observer);
}

std::shared_ptr<FrameObserver> FieldPresenter::observer() const {
    std::lock_guard guard(observerLock_);
    return observer_.lock();
}

void FieldPresenter::notify(const std::string &name) {
    if (auto o = observer()) o->event(name);
}

std::optional<FrameCamera> FieldPresenter::lastCamera() const {
    std::lock_guard guard(cameraLock_);
    return lastCamera_;
}

void FieldPresenter::start(double displayHz) {
    thread_.perform([this, displayHz] {
        displayHz_ = displayHz;
        driver_->setRate(static_cast<float>(displayHz_));
        driver_->start([this](FrameRequest request) { frame(std::move(request)); }, [this] { return due(); });
        started_ = true;
        notify("started");
        scheduleRemote();
    });
}

void FieldPresenter::setDrawableSize(uint32_t width, uint32_t height) {
    thread_.perform([this, width, height] { drawables_.setSize(width, height); });
}

bool FieldPresenter::due() {
    if (pacing_ == Pacing::linkRate) return true;
    ++refresh_;
    return refresh_ >= nextDrawAt_;
}

void FieldPresenter::frame(FrameRequest request) {
    if (!holds_.empty()) {
        driver_->setPaused(true);
        return;
    }
    if (governor_->takeSkip()) {
        notify("governor-skip");
        return;
    }
    const double now = mediaClock();
    const double dt = lastTarget_ > 0 ? request.targetTimestamp - lastTarget_ : request.period;
    lastTarget_ = request.targetTimestamp;
    Drawable &drawable = *request.drawable;
    const RenderResult result = engine_.render(drawable.target(), drawable.width(), drawable.height(), dt, now);

    std::optional<int> token;
    if (auto o = observer()) {
        FrameRecord record;
        record.backend = driver_->backend();
        record.callback = now;
        record.target = request.targetTimestamp;
        record.expected = request.expectedPresentation;
        record.dt = dt;
        record.cpuMs = result.cpuMs;
        record.hostMs = (mediaClock() - now) * 1000.0;
        record.inputTimestamp = result.inputTimestamp;
        record.inputs = result.inputs;
        record.cadence = result.cadence;
        token = o->frameRendered(record);
    }

    // Under readback a frame the engine did not draw has nothing to show: the view keeps
    // the previous one, and so do the labels and the last camera.
    if (result.drawn && drawable.readBack()) {
        PresentedFrame presented{request.drawable, nullptr, result.camera, request.expectedPresentation,
                                 request.period, token};
        if (labels_) {
            labels_->setCamera(result.camera, result.band);
            labels_->layout();
            presented.labels = labels_->snapshot();
        }
        {
            std::lock_guard guard(cameraLock_);
            lastCamera_ = result.camera;
        }
        if (sink_) sink_(std::move(presented));
        drawn(now);
    }
    applyCadence(result.cadence);
}

void FieldPresenter::drawn(double now) {
    remoteServedAt_ = now;
    if (onFrameDrawn_) onFrameDrawn_();
}

void FieldPresenter::setRemoteViewer(bool attached) {
    thread_.perform([this, attached] {
        if (attached == remoteViewer_) return;
        remoteViewer_ = attached;
        remoteIdle_ = false;
        scheduleRemote();
    });
}

void FieldPresenter::setOnFrameDrawn(std::function<void()> listener) {
    thread_.perform([this, listener = std::move(listener)]() mutable { onFrameDrawn_ = std::move(listener); });
}

// One timer serves the remote viewer: it fires when the viewer is next owed something,
// and does nothing when frames came on their own meanwhile.
void FieldPresenter::scheduleRemote() {
    if (!remoteViewer_ || !started_) {
        if (remoteTimer_) remoteTimer_->stop();
        return;
    }
    if (!remoteTimer_) {
        remoteTimer_ = std::make_unique<QTimer>();
        remoteTimer_->setSingleShot(true);
        remoteTimer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(remoteTimer_.get(), &QTimer::timeout, [this] { remoteTick(); });
    }
    const bool drawing = !holds_.empty() && !remoteIdle_;
    const double at = remoteServedAt_ + (drawing ? remoteInterval : remoteKeepAlive);
    const double waitMs = std::max(0.0, (at - mediaClock()) * 1000.0);
    remoteTimer_->start(static_cast<int>(std::ceil(waitMs)));
}

void FieldPresenter::remoteTick() {
    if (!remoteViewer_) return;
    const double now = mediaClock();
    const bool drawing = !holds_.empty() && !remoteIdle_;
    // A millisecond of slack: the timer's whole milliseconds may land just short.
    if (now + 0.001 >= remoteServedAt_ + (drawing ? remoteInterval : remoteKeepAlive)) {
        if (drawing)
            drawOffscreen(now);
        else if (!holds_.empty() || driver_->isPaused())
            drawn(now);  // nothing moves: the last picture is still the current one
        else
            remoteServedAt_ = now;  // the display link is running: its frames serve the viewer
    }
    scheduleRemote();
}

// A frame while held: the engine steps and draws into a free drawable that nobody
// shows. No labels, no view, no cadence change: the hold still owns the display link.
// The drawable is still read back, as every frame is: that waits for the device, so the
// image is never freed (a resize, the view going) while the engine's work writes it.
void FieldPresenter::drawOffscreen(double now) {
    remoteServedAt_ = now;
    auto drawable = drawables_.next();
    if (!drawable) return;
    const double dt = lastTarget_ > 0 ? now - lastTarget_ : 1.0 / displayHz_;
    lastTarget_ = now;
    const RenderResult result = engine_.render(drawable->target(), drawable->width(), drawable->height(), dt, now);
    remoteIdle_ = result.cadence.isIdle();
    if (remoteIdle_) lastTarget_ = 0;
    if (!result.drawn || !drawable->readBack()) return;
    {
        std::lock_guard guard(cameraLock_);
        lastCamera_ = result.camera;
    }
    drawn(now);
}

void FieldPresenter::presented(const PresentedFrame &frame, double presentedTime) {
    if (frame.token)
        if (auto o = observer()) o->framePresented(*frame.token, presentedTime);
    governor_->note(presentedTime, frame.expected, frame.period);
}

void FieldPresenter::applyCadence(Cadence cadence) {
    if (cadence.isIdle()) {
        if (driver_->isPaused()) return;
        driver_->setPaused(true);
        lastTarget_ = 0;
        notify("paused");
        return;
    }
    const int n = static_cast<int>(cadence.stride);
    nextDrawAt_ = refresh_ + n;
    if (stride_ == n) return;
    stride_ = n;
    if (pacing_ == Pacing::linkRate) driver_->setRate(static_cast<float>(displayHz_ / n));
    notify("stride:" + std::to_string(n));
}

void FieldPresenter::wake(Wake wake) {
    thread_.perform([this, wake] {
        if (!started_) return;
        if (!holds_.empty()) {
            // Held, the window shows nothing; a remote viewer still sees the change.
            if (remoteViewer_ && remoteIdle_) {
                remoteIdle_ = false;
                scheduleRemote();
            }
            return;
        }
        const bool paused = driver_->isPaused();
        if (wake == Wake::input || paused) {
            if (stride_ != 1) {
                stride_ = 1;
                if (pacing_ == Pacing::linkRate) driver_->setRate(static_cast<float>(displayHz_));
                notify("stride:1");
            }
            nextDrawAt_ = 0;
        }
        if (paused) {
            lastTarget_ = 0;
            driver_->setPaused(false);
            notify("resumed");
        }
    });
}

void FieldPresenter::setHeld(bool held, const std::string &reason) {
    thread_.perform([this, held, reason] {
        const bool wasEmpty = holds_.empty();
        if (held)
            holds_.insert(reason);
        else
            holds_.erase(reason);
        if (!started_ || wasEmpty == holds_.empty()) return;
        if (holds_.empty()) {
            notify("released");
            lastTarget_ = 0;
            nextDrawAt_ = 0;
            driver_->setPaused(false);
        } else {
            notify("held:" + reason);
            driver_->setPaused(true);
            // A remote viewer's offscreen frames start from here, with a fresh step.
            lastTarget_ = 0;
            remoteIdle_ = false;
        }
        scheduleRemote();
    });
}

void FieldPresenter::setDisplayRate(double hz) {
    thread_.perform([this, hz] {
        if (hz == displayHz_) return;
        displayHz_ = hz;
        const double d = pacing_ == Pacing::refreshCount ? 1 : stride_.value_or(1);
        driver_->setRate(static_cast<float>(hz / d));
    });
}

}  // namespace tarsel
