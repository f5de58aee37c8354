#pragma once
// The FIELD's own thread, "tarsel.field.render", running an event loop of its own:
// display-link ticks, frames, presentation and label layout all happen here, and
// other threads post blocks to it.
#include <QObject>
#include <QThread>
#include <functional>
#include <memory>

namespace tarsel {

class RenderThread {
public:
    static constexpr const char *name = "tarsel.field.render";

    RenderThread();
    // Nothing stops the render thread while the process runs; at destruction (tests,
    // the end of the process) its loop is quit and joined.
    ~RenderThread();
    RenderThread(const RenderThread &) = delete;
    RenderThread &operator=(const RenderThread &) = delete;

    // Starts the thread and blocks until its loop is ready.
    void startAndWait();
    // Runs the block on the thread's loop, after the blocks posted before it.
    void perform(std::function<void()> block);
    // The same, waiting until the block has run (never from the render thread itself).
    void performAndWait(const std::function<void()> &block);
    bool isCurrent() const;
    // An object living on the thread, to parent timers and queued calls to.
    QObject *context() const { return context_.get(); }
    bool running() const { return thread_.isRunning(); }

private:
    QThread thread_;
    std::unique_ptr<QObject> context_;
};

}  // namespace tarsel
