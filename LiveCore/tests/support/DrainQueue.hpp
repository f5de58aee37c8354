#pragma once
// A main queue for tests: work posted from any thread waits until the test drains it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "MainQueue.hpp"

namespace tarsel::testing {

class DrainQueue {
public:
    MainQueue queue() {
        return [this](std::function<void()> work) {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
            posted_.notify_all();
        };
    }

    // Runs everything posted so far; returns how many items ran.
    int drain() {
        int ran = 0;
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard lock(mutex_);
                if (work_.empty()) return ran;
                next = std::move(work_.front());
                work_.pop_front();
            }
            next();
            ++ran;
        }
    }

    // Drains until `done` holds or the timeout passes; returns `done()`.
    bool drainUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            {
                std::unique_lock lock(mutex_);
                if (work_.empty() &&
                    !posted_.wait_until(lock, deadline, [&] { return !work_.empty(); }))
                    return done();
            }
            drain();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> work_;
};

}  // namespace tarsel::testing
