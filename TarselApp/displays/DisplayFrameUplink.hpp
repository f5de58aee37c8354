#pragma once
// The FIELD on paired displays: while at least one display is connected to the Core,
// the engine's residual projection (drawing data only: no ids, statuses or names) is
// posted to the Core's control endpoint after drawn frames, at most four a second,
// with the readout's headline; the Core relays the newest frame to every display.
//
// One worker thread of its own does everything that waits: it polls the paired
// displays every 2 s to learn how many are connected, and, when the presenter says a
// frame was drawn (signals are coalesced: at most one waits), exports and posts. The
// main thread only hands over the headline, already through privacy mode's texts;
// the render thread only raises a flag. While a display is connected the presenter
// is told a remote viewer is attached, so a hidden window does not freeze the phone.
//
// Failures never stop the app or the uplink: each kind (the display list, the export,
// the post) is logged once, and again only after it worked in between. Nothing logged
// carries the control token.
#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "DisplayControlClient.hpp"
#include "FeedReading.hpp"
#include "readings/DisplayText.hpp"

namespace tarsel {

class FieldEngine;
class FieldPresenter;

class DisplayFrameUplink {
public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const std::string &)>;
    static constexpr std::chrono::milliseconds frameInterval{250};
    static constexpr std::chrono::milliseconds pollInterval{2000};

    // The engine and the presenter must outlive the uplink; `log` is called on the worker.
    DisplayFrameUplink(DisplayEndpoint endpoint, FieldEngine &engine, FieldPresenter &presenter, Log log);
    // Stops the worker at once (a request in flight is cancelled) and detaches the
    // remote viewer.
    ~DisplayFrameUplink();
    DisplayFrameUplink(const DisplayFrameUplink &) = delete;
    DisplayFrameUplink &operator=(const DisplayFrameUplink &) = delete;

    // Main thread: the headline the displays show above the FIELD from the next frame
    // on, each span through `displayText` (privacy mode's replacements).
    void setHeadline(const FeedReading &reading, const DisplayText &displayText);

    // Displays connected at the last answer (any thread).
    int connected() const;

    // The frame body's headline: the reading's spans as they may be shown.
    static std::vector<HeadlineSpan> headline(const FeedReading &reading, const DisplayText &displayText);

private:
    // What the render, main and worker threads share; the presenter's listener holds it
    // too, so a late "drawn" after the uplink is gone touches nothing that died.
    struct Shared {
        std::mutex lock;
        std::condition_variable_any changed;
        bool frameDrawn = false;
        std::vector<HeadlineSpan> headline;
        bool strong = false;
        int connected = 0;
    };

    void run(std::stop_token stop);
    void poll(std::stop_token stop);
    void post(std::stop_token stop);
    void setConnected(int connected);
    void failed(const std::string &kind, const std::string &detail);
    void worked(const std::string &kind);

    DisplayControlClient client_;
    FieldEngine &engine_;
    FieldPresenter &presenter_;
    Log log_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    // Worker only.
    bool remoteViewer_ = false;
    std::set<std::string> failing_;
    std::jthread worker_;  // last: it stops before anything it uses goes
};

}  // namespace tarsel
