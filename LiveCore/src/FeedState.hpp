#pragma once
// The feed's state; its raw value is the word the readout shows.
#include <string_view>

namespace tarsel {

enum class FeedState { starting, collecting, live, stale, sourceError, coreError };

constexpr std::string_view rawValue(FeedState state) {
    switch (state) {
    case FeedState::starting: return "STARTING";
    case FeedState::collecting: return "COLLECTING";
    case FeedState::live: return "LIVE";
    case FeedState::stale: return "STALE";
    case FeedState::sourceError: return "SOURCE ERROR";
    case FeedState::coreError: return "CORE ERROR";
    }
    return "STARTING";
}

}  // namespace tarsel
