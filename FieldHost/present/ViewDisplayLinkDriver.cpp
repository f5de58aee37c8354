#include "present/ViewDisplayLinkDriver.hpp"

#include <cmath>

#include "present/DrawableRing.hpp"
#include "present/MediaClock.hpp"

namespace tarsel {

ViewDisplayLinkDriver::ViewDisplayLinkDriver(DrawableRing &drawables) : drawables_(drawables) {}

ViewDisplayLinkDriver::~ViewDisplayLinkDriver() = default;

void ViewDisplayLinkDriver::start(std::function<void(FrameRequest)> onFrame, std::function<bool()> due) {
    onFrame_ = std::move(onFrame);
    if (due) due_ = std::move(due);
    // Made here so the timer lives on the calling (render) thread.
    timer_ = std::make_unique<QTimer>();
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setSingleShot(true);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { tick(); });
    nextTick_ = mediaClock();
    if (!paused_ && valid_) schedule(nextTick_);
}

void ViewDisplayLinkDriver::setRate(float rate) {
    if (!(rate > 0) || !std::isfinite(rate)) return;
    const double previous = period_;
    period_ = 1.0 / rate;
    // Keep the phase: the next refresh is one new period after the last one.
    if (timer_ && timer_->isActive()) {
        nextTick_ = nextTick_ - previous + period_;
        schedule(mediaClock());
    }
}

void ViewDisplayLinkDriver::setPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    if (!timer_) return;
    if (paused) {
        timer_->stop();
    } else if (valid_) {
        // A resumed link refreshes at once: the first frame after a wake is not delayed.
        nextTick_ = mediaClock();
        schedule(nextTick_);
    }
}

void ViewDisplayLinkDriver::invalidate() {
    valid_ = false;
    if (timer_) timer_->stop();
}

void ViewDisplayLinkDriver::schedule(double now) {
    // A frame that overran its refresh is followed at once: nothing here waits for a
    // vertical blank, and waiting for the next grid point would only idle the device.
    if (nextTick_ < now) nextTick_ = now;
    const double waitMs = std::max(0.0, (nextTick_ - now) * 1000.0);
    timer_->start(static_cast<int>(std::lround(waitMs)));
}

void ViewDisplayLinkDriver::tick() {
    if (paused_ || !valid_) return;
    const double timestamp = nextTick_;
    const double target = timestamp + period_;
    nextTick_ = target;
    if (due_()) {
        auto drawable = drawables_.next();
        if (drawable && onFrame_) {
            const double period = target - timestamp;
            onFrame_(FrameRequest{std::move(drawable), target, target + period, period});
        } else if (!drawable && onStarved) {
            onStarved();
        }
    }
    if (!paused_ && valid_) schedule(mediaClock());
}

}  // namespace tarsel
