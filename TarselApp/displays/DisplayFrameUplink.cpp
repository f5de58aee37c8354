/*
 * Runs the FIELD uplink on one worker thread. The constructor makes the presenter's "drawn"
 * callback raise `frameDrawn` in the shared block and starts the worker. `run` waits on the
 * condition variable until a poll or frame is due. `poll` learns the connected count, and `post`
 * exports, encodes and posts a frame. `setConnected` turns connection changes into remote-viewer
 * calls, and `failed`/`worked` keep each log kind to one line per failure streak.
 */
#include "displays/DisplayFrameUplink.hpp"

#include <QByteArray>
#include <algorithm>
#include <cstring>

#include "engine/FieldEngine.hpp"
#include "present/FieldPresenter.hpp"

namespace tarsel {

DisplayFrameUplink::DisplayFrameUplink(DisplayEndpoint endpoint, FieldEngine &engine, FieldPresenter &presenter,
                                       Log log)
    // Loopback answers at once; a Core that hangs should not hold a frame for long.
    : client_(std::move(endpoint), std::chrono::seconds(10)),
      engine_(engine),
      presenter_(presenter),
      log_(std::move(log)) {
    presenter_.setOnFrameDrawn([shared = shared_] {
        {
            std::lock_guard guard(shared->lock);
            shared->frameDrawn = true;
        }
        // Notifying after the guard is released lets the woken worker take the lock at once.
        shared->changed.notify_all();
    });
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

DisplayFrameUplink::~DisplayFrameUplink() {
    // The worker is joined before the callback is cleared, so no poll or post runs while the
    // presenter is changed.
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
    presenter_.setOnFrameDrawn({});
    if (remoteViewer_) presenter_.setRemoteViewer(false);
}

std::vector<HeadlineSpan> DisplayFrameUplink::headline(const FeedReading &reading, const DisplayText &displayText) {
    std::vector<HeadlineSpan> spans;
    spans.reserve(reading.spans.size());
    for (const auto &span : reading.spans)
        spans.push_back({shown(displayText, QString::fromStdString(span.text)).toStdString(), span.failed});
    return spans;
}

void DisplayFrameUplink::setHeadline(const FeedReading &reading, const DisplayText &displayText) {
    auto spans = headline(reading, displayText);
    std::lock_guard guard(shared_->lock);
    shared_->headline = std::move(spans);
    shared_->strong = reading.strong;
}

int DisplayFrameUplink::connected() const {
    std::lock_guard guard(shared_->lock);
    return shared_->connected;
}

void DisplayFrameUplink::run(std::stop_token stop) {
    Shared &s = *shared_;
    auto nextPoll = Clock::now();
    auto nextFrame = Clock::now();
    while (!stop.stop_requested()) {
        bool frame = false;
        {
            std::unique_lock lock(s.lock);
            // `ready` is fixed before the wait. When it is true the predicate stays false and the
            // wait lasts until `until`. When it is false, a draw with a display connected wakes it
            // early, and `continue` recomputes `until` as min(nextPoll, nextFrame).
            const bool ready = s.frameDrawn && s.connected > 0;
            const auto until = ready ? std::min(nextPoll, nextFrame) : nextPoll;
            if (Clock::now() < until) {
                // Woken early only when a frame becomes worth sending; otherwise at `until`.
                s.changed.wait_until(lock, stop, until, [&] { return !ready && s.frameDrawn && s.connected > 0; });
                continue;
            }
            frame = ready && Clock::now() >= nextFrame;
            // Cleared before posting, so a draw during the post raises the flag again and at most
            // one frame waits.
            if (frame) s.frameDrawn = false;
        }
        if (Clock::now() >= nextPoll) {
            poll(stop);
            nextPoll = Clock::now() + pollInterval;
        }
        // Re-read because the poll just above may have set the count to 0.
        if (frame && connected() > 0) {
            // Set before posting, so frames start at least 250 ms apart however long the post
            // takes.
            nextFrame = Clock::now() + frameInterval;
            post(stop);
        }
    }
}

void DisplayFrameUplink::poll(std::stop_token stop) {
    try {
        const DisplaysResponse response = client_.displays(stop);
        worked("displays");
        setConnected(int(std::count_if(response.displays.begin(), response.displays.end(),
                                       [](const auto &display) { return display.connected; })));
    } catch (const DisplayControlError &error) {
        // A cancelled request means stop was requested: nothing is logged and the count is kept.
        if (error.cancelled()) return;
        failed("displays", error.what());
        setConnected(0);  // nobody can be reached through a Core that does not answer
    } catch (const std::exception &error) {
        failed("displays", error.what());
        setConnected(0);
    }
}

void DisplayFrameUplink::post(std::stop_token stop) {
    DisplayFrame frame;
    try {
        // Off the render thread: the export waits for the engine lock, never for a frame.
        const std::vector<uint8_t> residual = engine_.exportResidual();
        // Buffers shorter than the four-byte tag, or with another tag, are refused before
        // encoding.
        if (residual.size() < 4 || std::memcmp(residual.data(), "TSLR", 4) != 0) {
            failed("export", "the residual projection is empty or unrecognised");
            return;
        }
        worked("export");
        // `fromRawData` only wraps `residual`, which stays alive until `toBase64` has made its own
        // buffer in this statement.
        frame.residual = QByteArray::fromRawData(reinterpret_cast<const char *>(residual.data()),
                                                 qsizetype(residual.size()))
                             .toBase64()
                             .toStdString();
    } catch (const std::exception &error) {
        failed("export", error.what());
        return;
    }
    {
        std::lock_guard guard(shared_->lock);
        frame.headline = shared_->headline;
        frame.strong = shared_->strong;
    }
    try {
        const FrameAccepted answer = client_.postFrame(frame, stop);
        worked("frames");
        // The Core's answer refreshes the count between two-second polls.
        setConnected(int(answer.connected));
    } catch (const DisplayControlError &error) {
        // Unlike a failed poll, a failed post leaves the count unchanged.
        if (!error.cancelled()) failed("frames", error.what());
    } catch (const std::exception &error) {
        failed("frames", error.what());
    }
}

void DisplayFrameUplink::setConnected(int connected) {
    connected = std::max(connected, 0);
    {
        std::lock_guard guard(shared_->lock);
        shared_->connected = connected;
    }
    // Only a change between none and some connected reaches the presenter. For example, counts 2
    // then 3 make no call.
    if ((connected > 0) != remoteViewer_) {
        remoteViewer_ = connected > 0;
        presenter_.setRemoteViewer(remoteViewer_);
    }
}

// The client's texts name the path and the status or transport error, never the token.
void DisplayFrameUplink::failed(const std::string &kind, const std::string &detail) {
    // `insert` fails while the kind is already failing. `worked` erases the kind, so the next
    // failure is logged again.
    if (!failing_.insert(kind).second) return;
    if (log_) log_("display frames: " + kind + " failed: " + detail);
}

void DisplayFrameUplink::worked(const std::string &kind) { failing_.erase(kind); }

}  // namespace tarsel
