#pragma once
// Counts the frames a presenter renders, from any thread.
#include <atomic>
#include <optional>

#include "present/FrameObserver.hpp"

namespace tarsel::testing {

class FrameCounter final : public FrameObserver {
public:
    std::optional<int> frameRendered(const FrameRecord &) override {
        ++frames;
        return std::nullopt;
    }
    std::atomic<int> frames{0};
};

}  // namespace tarsel::testing
