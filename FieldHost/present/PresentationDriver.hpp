#pragma once
// What drives frames: a display link that offers the presenter one refresh at a time.
#include <functional>
#include <memory>

#include "present/PresentationOptions.hpp"

namespace tarsel {

class Drawable;

// One display refresh offered to the presenter; times in seconds on the media clock.
struct FrameRequest {
    std::shared_ptr<Drawable> drawable;
    double targetTimestamp = 0;
    double expectedPresentation = 0;
    double period = 0;
};

class PresentationDriver {
public:
    virtual ~PresentationDriver() = default;
    virtual PresentationBackend backend() const = 0;
    virtual bool isPaused() const = 0;
    // Installs the handlers and attaches the link to the calling thread's loop.
    virtual void start(std::function<void(FrameRequest)> onFrame, std::function<bool()> due) = 0;
    // Frames per second; minimum, maximum and preferred are all this rate.
    virtual void setRate(float rate) = 0;
    virtual void setPaused(bool paused) = 0;
    virtual void invalidate() = 0;
};

}  // namespace tarsel
