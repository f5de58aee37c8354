#pragma once
// An optional watcher of the presenter, for tests and benchmarks. The application
// installs none; without one no record is built.
#include <optional>
#include <string>

#include "engine/FieldTypes.hpp"
#include "present/PresentationOptions.hpp"

namespace tarsel {

// What one rendered frame looked like; times in seconds on the media clock.
struct FrameRecord {
    PresentationBackend backend = PresentationBackend::viewDisplayLink;
    double callback = 0;  // when the frame callback began
    double target = 0;
    double expected = 0;
    double dt = 0;
    double cpuMs = 0;   // the engine's own time
    double hostMs = 0;  // the whole render call
    double inputTimestamp = 0;
    int inputs = 0;
    Cadence cadence;
};

class FrameObserver {
public:
    virtual ~FrameObserver() = default;
    // On the render thread; a token asks to hear when the frame is presented.
    virtual std::optional<int> frameRendered(const FrameRecord &) { return std::nullopt; }
    // When the view has painted the frame (main thread).
    virtual void framePresented(int /*token*/, double /*presentedTime*/) {}
    // "started", "paused", "resumed", "stride:N", "held:REASON", "released", "governor-skip".
    virtual void event(const std::string & /*name*/) {}
};

}  // namespace tarsel
