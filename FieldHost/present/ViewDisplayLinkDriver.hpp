#pragma once
// The readback backend's display link: a precise timer at the screen's refresh rate on
// the render thread, ticking on a grid of periods. A frame that overruns is followed
// at once and the grid starts again from there (overrun ticks are dropped, not queued).
#include <QTimer>
#include <functional>
#include <memory>

#include "present/PresentationDriver.hpp"

namespace tarsel {

class DrawableRing;

class ViewDisplayLinkDriver final : public PresentationDriver {
public:
    explicit ViewDisplayLinkDriver(DrawableRing &drawables);
    ~ViewDisplayLinkDriver() override;

    PresentationBackend backend() const override { return PresentationBackend::viewDisplayLink; }
    bool isPaused() const override { return paused_; }
    void start(std::function<void(FrameRequest)> onFrame, std::function<bool()> due) override;
    void setRate(float rate) override;
    void setPaused(bool paused) override;
    void invalidate() override;

    // Called for a refresh on which no drawable is free; nothing installs one by default.
    std::function<void()> onStarved;
    double period() const { return period_; }

private:
    void tick();
    void schedule(double now);

    DrawableRing &drawables_;
    std::unique_ptr<QTimer> timer_;
    std::function<void(FrameRequest)> onFrame_;
    std::function<bool()> due_ = [] { return true; };
    double period_ = 1.0 / 60;
    double nextTick_ = 0;  // media-clock time of the next refresh on the grid
    bool paused_ = false;
    bool valid_ = true;
};

}  // namespace tarsel
