#pragma once
// The application's pulse: polls a serving Core on two independent loops and keeps
// what it learns in one evidence record under one lock.
//
// The collection loop asks the Core to collect the newest window and fetches the
// landscape; the health loop pings "/api/health", quickly until the first landscape
// and slower after it. The feed never decides what is shown: FeedHealth::read turns a
// snapshot of the evidence into a reading.
//
// Callbacks run on the loops' threads, never under the lock and never on the main
// thread; receivers hop to their own thread themselves.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "CoreClient.hpp"
#include "CoreProcessState.hpp"
#include "FeedEvidence.hpp"
#include "FeedHealth.hpp"
#include "records/CoreHealth.hpp"

namespace tarsel {

// Intervals and clocks; the defaults are the real ones, tests shorten or replace them.
struct LiveFeedOptions {
    double pollInterval = 4.0;              // pause between collection rounds
    double healthInterval = 2.0;            // pause between pings once a landscape has arrived
    double healthIntervalCollecting = 0.5;  // pause between pings before that
    // How long a health ping waits for its answer.
    double healthTimeout = FeedHealth::silentAfter;
    // Monotonic uptime in seconds; CLOCK_MONOTONIC when empty.
    std::function<double()> uptime;
    // The wall clock; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> wallClock;
    // Limits of the clients the feed creates.
    CoreClientLimits clientLimits;
};

class LiveFeed {
public:
    using Options = LiveFeedOptions;

    // Answers whether the engine accepted the landscape.
    using LandscapeHandler = std::function<bool(const LandscapeDelivery &)>;
    using Handler = std::function<void()>;

    // `startedAt`: when the application started, in uptime seconds.
    explicit LiveFeed(double startedAt, Options options = {});
    ~LiveFeed();
    LiveFeed(const LiveFeed &) = delete;
    LiveFeed &operator=(const LiveFeed &) = delete;

    // Set by the controller before the first connect. No landscape handler counts as accepted.
    void setOnLandscape(LandscapeHandler handler);
    // After each failed round from the third failure in a row on.
    void setOnUnreachable(Handler handler);
    // After each successful round and at the first health answer.
    void setOnRound(Handler handler);

    // A consistent copy of the evidence.
    FeedEvidence snapshot() const;
    // Records the supervisor's latest report on the Core process.
    void setProcess(const CoreProcessState &state);
    // Points the feed at a Core and (re)starts both loops; the same URL while the loops
    // run is a no-op.
    void connect(const std::string &baseUrl);
    // Cancels both loops and forgets them.
    void stop();

    // The client of the connected Core, or none.
    std::shared_ptr<const CoreClient> currentClient() const;
    // The last health answer, or none.
    std::optional<CoreHealth> coreIdentity() const;
    // Uptime of the first delivered landscape minus startedAt, or none.
    std::optional<double> firstLandscapeAt() const;
    double startedAt() const { return startedAt_; }

    double pollInterval() const { return options_.pollInterval; }
    double healthInterval() const { return options_.healthInterval; }
    double healthIntervalCollecting() const { return options_.healthIntervalCollecting; }
    double healthTimeout() const { return options_.healthTimeout; }

private:
    struct Shared;

    const double startedAt_;
    const Options options_;
    std::shared_ptr<Shared> shared_;

    // Loop threads; touched only by connect, stop and the destructor.
    std::mutex loopsMutex_;
    std::uint64_t generation_ = 0;  // bumped by every connect and stop
    std::jthread task_;
    std::jthread pinger_;
};

}  // namespace tarsel
