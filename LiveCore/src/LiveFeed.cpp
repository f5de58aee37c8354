/*
 * Runs the two polling loops behind LiveFeed and keeps everything they learn in one shared
 * evidence record. connect builds a client and starts a collection thread and a health thread over
 * a heap-held Shared; each loop copies the client under the lock, talks to the Core without the
 * lock, then writes its results back under the lock. Handlers are copied out under the lock and
 * called after it is released, so a handler may call back into the feed. connect and stop bump a
 * generation counter and join the old threads outside loopsMutex_, so an older connect that lost
 * the race never starts threads of its own.
 */
#include "LiveFeed.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>

#include "LocalTimeText.hpp"
#include "MonotonicClock.hpp"

namespace tarsel {
namespace {

// 72 × 3,600 × 1,000 ms; the span of the one-off widened collect that ends at the round's `to`.
constexpr std::int64_t kWidenedWindowMillis = 259'200'000;  // 72 hours
// Paired with the store's refusal text in storeRefusalObservation.
constexpr const char *kStoreRemedy = "Quit Tarsel and open it again.";

// Waits `seconds` or until `stop` is requested; answers whether the wait ran to its end.
bool pause(const std::stop_token &stop, double seconds) {
    // Nothing notifies this local condition variable; the stop_token overload of wait_for wakes on
    // a stop request, and the always-false predicate means only a stop or the timeout ends the
    // wait.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // NaN, infinity and negative seconds all become a zero wait, so a bad interval cannot block a
    // loop forever.
    auto span = std::chrono::duration<double>(std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0);
    wake.wait_for(lock, stop, span, [] { return false; });
    return !stop.stop_requested();
}

// Truncates to whole milliseconds as a signed 64-bit count, the unit of the collect window's
// bounds.
std::int64_t millisOf(std::chrono::system_clock::time_point moment) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
}

// A receiver's exception must not end a loop thread (and with it the process).
void callQuietly(const std::function<void()> &handler) {
    // An empty handler is simply skipped.
    if (!handler) return;
    try {
        handler();
    } catch (...) {
    }
}

// A landscape handler that throws has not accepted the landscape.
bool askQuietly(const std::function<bool(const LandscapeDelivery &)> &handler, const LandscapeDelivery &delivery) {
    // No handler counts as acceptance, so a feed without a receiver still clears its contract
    // refusal.
    if (!handler) return true;
    try {
        return handler(delivery);
    } catch (...) {
        // Any exception counts as a refusal, which round records as "the engine refused the
        // landscape".
        return false;
    }
}

// What the feed records itself when the store refused writes and the Core's own
// observation carries no fault.
CoreObservation storeRefusalObservation(const std::string &refusal) {
    // Marks the observation not ok with the refusal as its fault, while the store and OS parts
    // report ok with no remedy or error.
    CoreObservation observation;
    observation.ok = false;
    observation.fault = CoreObservation::Fault{refusal, kStoreRemedy};
    observation.store = CoreObservation::Store{true, std::nullopt};
    observation.os = CoreObservation::OS{true, std::nullopt, std::nullopt};
    return observation;
}

// Joining the calling thread itself would throw, so a loop stopped from inside its own callback is
// detached and finishes on its own.
void joinOrLetGo(std::jthread &thread) {
    if (!thread.joinable()) return;
    // A receiver that stops the feed from inside a callback runs on the loop itself.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

}  // namespace

// The state both loops share with the feed. The loops hold it strongly, so a loop
// let go of from inside its own callback still finds it alive.
struct LiveFeed::Shared {
    // A copy of LiveFeed's startedAt_, used to turn the first landscape's uptime into
    // firstLandscapeAt.
    double startedAt = 0;
    Options options;

    // A plain non-recursive mutex: no handler is ever called while it is held.
    mutable std::mutex lock;  // guards everything below except widenedCollected
    FeedEvidence evidence;
    // Replaced by connect; the loops take a shared_ptr copy, so a round in flight keeps the old
    // client alive after a reconnect.
    std::shared_ptr<const CoreClient> client;
    std::string clientUrl;
    std::optional<CoreHealth> identity;
    // The `to` of the last successful round; the next round's window starts here, so windows join
    // without gaps.
    std::optional<std::int64_t> lastCollect;
    // Seconds from startedAt to the first successful round; set once and never cleared.
    std::optional<double> firstLandscapeAt;
    LandscapeHandler onLandscape;
    Handler onUnreachable;
    Handler onRound;

    // Touched by the collection loop only; atomic because a cancelled loop may still
    // be finishing while its successor starts.
    std::atomic<bool> widenedCollected{false};

    // Empty clock options fall back to the real clocks, which lets tests drive time.
    double uptime() const { return options.uptime ? options.uptime() : monotonicSeconds(); }
    std::chrono::system_clock::time_point wall() const {
        return options.wallClock ? options.wallClock() : std::chrono::system_clock::now();
    }

    // A round runs first, then the pause; a stop during the pause returns at once, while a stop
    // during the round ends the loop at the next check.
    void collectionLoop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            round(stop);
            if (!pause(stop, options.pollInterval)) return;
        }
    }

    // Unlike the collection loop, the pause length comes from each ping, so it can speed up or
    // slow down.
    void healthLoop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            double interval = ping(stop);
            if (!pause(stop, interval)) return;
        }
    }

    // One collection round: collect from the last `to` (or local midnight) up to now, fetch the
    // landscape, offer it to the handler, then record the outcome.
    void round(const std::stop_token &stop) {
        std::shared_ptr<const CoreClient> current;
        std::int64_t from = 0;
        {
            std::lock_guard guard(lock);
            current = client;
            if (!current) return;
            // Before the first success the window starts at local midnight; e.g. at 09:30 local
            // the first round collects 00:00 to 09:30.
            from = lastCollect ? *lastCollect : startOfLocalDayMillis(wall());
        }
        // Read after the lock is released; the same `to` ends the window and becomes lastCollect
        // on success.
        const std::int64_t to = millisOf(wall());

        std::optional<std::string> refusal;
        LandscapeDelivery delivery;
        try {
            // A value returned by collect is a store refusal; it does not fail the round but may
            // replace the observation below.
            refusal = current->collect(from, to, stop);
            delivery = current->landscape(stop);
            // When the Core reports a window other than "TODAY", a one-off collect covers the last
            // 72 hours and the landscape is fetched again; e.g. `to` = 1,700,000,000,000 collects
            // from 1,699,740,800,000.
            if (delivery.window != "TODAY" && !widenedCollected.load()) {
                (void)current->collect(to - kWidenedWindowMillis, to, stop);
                delivery = current->landscape(stop);
                widenedCollected.store(true);
            }
        } catch (const CoreClientError &error) {
            // A refused contract is not a failure: consecutiveFailures stays as it was and
            // lastCollect does not advance, so the next round repeats the same window.
            if (error.kind() == CoreClientError::Kind::refused) {
                std::lock_guard guard(lock);
                evidence.contractRefusal = error.text();
                return;
            }
            // Every other error counts toward the failure streak that FeedHealth reads.
            failed(stop, error.description());
            return;
        } catch (const std::exception &error) {
            failed(stop, error.what());
            return;
        } catch (...) {
            failed(stop, "unknown error");
            return;
        }

        // Copied under the lock and called outside it, so the handler can reach the feed's setters
        // without deadlocking on the non-recursive lock.
        LandscapeHandler handler;
        {
            std::lock_guard guard(lock);
            handler = onLandscape;
        }
        const bool accepted = askQuietly(handler, delivery);

        std::optional<CoreObservation> observation = delivery.observation;
        // The Core's own fault takes precedence; the feed records the store refusal only when the
        // delivered observation has no fault.
        if (refusal && (!observation || !observation->fault)) observation = storeRefusalObservation(*refusal);

        Handler after;
        {
            std::lock_guard guard(lock);
            const double now = uptime();
            // Only a fully successful round advances the window and resets the failure streak.
            lastCollect = to;
            evidence.lastSuccess = now;
            evidence.lastSuccessWall = wall();
            evidence.consecutiveFailures = 0;
            evidence.lastFailure.reset();
            // Accepted clears any earlier refusal, including one left by a CoreClientError of kind
            // refused.
            evidence.contractRefusal =
                accepted ? std::nullopt : std::optional<std::string>("the engine refused the landscape");
            evidence.window = delivery.window;
            evidence.running = delivery.running;
            evidence.waiting = delivery.waiting;
            evidence.observation = std::move(observation);
            // Set on the first successful round only.
            if (!firstLandscapeAt) firstLandscapeAt = now - startedAt;
            after = onRound;
        }
        callQuietly(after);
    }

    void failed(const std::stop_token &stop, const std::string &description) {
        // Returning before the counter changes keeps a round cut short by stop or reconnect from
        // counting as a Core failure.
        if (stop.stop_requested()) return;  // a cancelled round says nothing about the Core
        Handler unreachable;
        {
            std::lock_guard guard(lock);
            evidence.consecutiveFailures += 1;
            evidence.lastFailure = description;
            // onUnreachable fires on every failure once the streak reaches failuresBeforeError,
            // not only on the first.
            if (evidence.consecutiveFailures >= FeedHealth::failuresBeforeError) unreachable = onUnreachable;
        }
        callQuietly(unreachable);
    }

    // One health ping; answers the pause before the next.
    double ping(const std::stop_token &stop) {
        std::shared_ptr<const CoreClient> current;
        {
            std::lock_guard guard(lock);
            current = client;
        }
        if (!current) return options.healthInterval;

        std::optional<CoreHealth> answer;
        try {
            // Seconds become whole milliseconds, truncated, with negatives clamped to zero; e.g.
            // 1.5 s gives 1500 ms.
            auto timeout = std::chrono::milliseconds(
                static_cast<std::int64_t>(std::max(options.healthTimeout, 0.0) * 1000.0));
            answer = current->health(timeout, stop);
        } catch (...) {
            // Any thrown error is handled the same as no answer.
            answer.reset();
        }

        if (!answer) {
            // A ping cut short by stop says nothing about the Core, so no silence is recorded.
            if (stop.stop_requested()) return options.healthInterval;
            std::lock_guard guard(lock);
            // Silence starts only after at least one earlier reply, and its first moment is kept
            // until an answer clears it.
            if (evidence.lastHealthReply && !evidence.healthSilentSince) evidence.healthSilentSince = uptime();
            return options.healthInterval;
        }

        bool first = false;
        double interval = options.healthInterval;
        Handler after;
        {
            std::lock_guard guard(lock);
            const double now = uptime();
            // A first reply since the last reset of lastHealthReply; setProcess resets it whenever
            // the process is not serving.
            first = !evidence.lastHealthReply;
            evidence.lastHealthReply = now;
            evidence.healthSilentSince.reset();
            // A fault the feed or a round saw stays until a round replaces it.
            const bool keepFault =
                evidence.observation && evidence.observation->fault && !answer->health.fault;
            if (!keepFault) evidence.observation = answer->health;
            identity = std::move(answer);
            interval = evidence.lastSuccess ? options.healthInterval : options.healthIntervalCollecting;
            // The first answer triggers onRound so receivers can re-read the evidence before any
            // landscape exists.
            if (first) after = onRound;
        }
        callQuietly(after);
        return interval;
    }
};

// Shared is created here and never replaced, so every later thread and accessor works on the same
// record.
LiveFeed::LiveFeed(double startedAt, Options options)
    : startedAt_(startedAt), options_(std::move(options)), shared_(std::make_shared<Shared>()) {
    shared_->startedAt = startedAt_;
    shared_->options = options_;
}

// Stops and joins both loops (or detaches one that is the current thread) before the members go
// away.
LiveFeed::~LiveFeed() { stop(); }

// Guarded by the same lock the loops use when they copy handlers, so a change takes effect from
// the next callback on.
void LiveFeed::setOnLandscape(LandscapeHandler handler) {
    std::lock_guard guard(shared_->lock);
    shared_->onLandscape = std::move(handler);
}

void LiveFeed::setOnUnreachable(Handler handler) {
    std::lock_guard guard(shared_->lock);
    shared_->onUnreachable = std::move(handler);
}

void LiveFeed::setOnRound(Handler handler) {
    std::lock_guard guard(shared_->lock);
    shared_->onRound = std::move(handler);
}

FeedEvidence LiveFeed::snapshot() const {
    std::lock_guard guard(shared_->lock);
    return shared_->evidence;
}

// Any non-serving state clears the health times and servingSince; the serving time is kept from
// the first serving report until the next non-serving one.
void LiveFeed::setProcess(const CoreProcessState &state) {
    std::lock_guard guard(shared_->lock);
    auto &evidence = shared_->evidence;
    if (!state.isServing()) {
        evidence.lastHealthReply.reset();
        evidence.healthSilentSince.reset();
        evidence.servingSince.reset();
    } else if (!evidence.servingSince) {
        evidence.servingSince = shared_->uptime();
    }
    evidence.process = state;
}

// Rebuilds the client and restarts both loops unless the same URL is already connected with a
// running collection thread.
void LiveFeed::connect(const std::string &baseUrl) {
    std::unique_lock loops(loopsMutex_);
    std::shared_ptr<const CoreClient> fresh;
    {
        std::lock_guard guard(shared_->lock);
        if (shared_->client && shared_->clientUrl == baseUrl && task_.joinable()) return;
        // The new client is published before the old loops are stopped, so even an old round still
        // running sees the new URL on its next read.
        fresh = std::make_shared<const CoreClient>(baseUrl, options_.clientLimits);
        shared_->client = fresh;
        shared_->clientUrl = baseUrl;
        auto &evidence = shared_->evidence;
        // The failure streak and refusals belong to the old Core and start over; successes,
        // windows and the observation are kept.
        evidence.consecutiveFailures = 0;
        evidence.lastFailure.reset();
        evidence.contractRefusal.reset();
        evidence.healthSilentSince.reset();
    }
    // Taken under loopsMutex_; any connect or stop that runs while this one waits on the joins
    // bumps it again.
    const auto generation = ++generation_;
    std::jthread oldTask = std::move(task_);
    std::jthread oldPinger = std::move(pinger_);
    oldTask.request_stop();
    oldPinger.request_stop();

    // Join outside the loop lock: a finishing round may call back into the feed.
    loops.unlock();
    joinOrLetGo(oldTask);
    joinOrLetGo(oldPinger);
    loops.lock();

    // When a later connect or stop bumped the generation, this call leaves the threads to it and
    // starts none.
    if (generation != generation_) return;  // a later connect or stop took over meanwhile
    auto shared = shared_;
    // Each lambda holds its own shared_ptr to Shared, so a detached loop can finish even after the
    // LiveFeed is destroyed.
    task_ = std::jthread([shared](std::stop_token stop) { shared->collectionLoop(std::move(stop)); });
    pinger_ = std::jthread([shared](std::stop_token stop) { shared->healthLoop(std::move(stop)); });
}

// Bumping the generation makes any connect waiting on joins give up instead of starting new loops.
void LiveFeed::stop() {
    std::unique_lock loops(loopsMutex_);
    ++generation_;
    std::jthread oldTask = std::move(task_);
    std::jthread oldPinger = std::move(pinger_);
    oldTask.request_stop();
    oldPinger.request_stop();
    // As in connect, joining happens after the loop lock is released so a finishing callback can
    // re-enter.
    loops.unlock();
    joinOrLetGo(oldTask);
    joinOrLetGo(oldPinger);
}

// A shared_ptr copy; it stays usable after a reconnect replaces the feed's client.
std::shared_ptr<const CoreClient> LiveFeed::currentClient() const {
    std::lock_guard guard(shared_->lock);
    return shared_->client;
}

std::optional<CoreHealth> LiveFeed::coreIdentity() const {
    std::lock_guard guard(shared_->lock);
    return shared_->identity;
}

std::optional<double> LiveFeed::firstLandscapeAt() const {
    std::lock_guard guard(shared_->lock);
    return shared_->firstLandscapeAt;
}

}  // namespace tarsel
