#pragma once
// What the readout, the status item and the notices show of the feed: the
// state, the glyph, the headline in pieces and the explaining sentences.
#include <optional>
#include <string>
#include <vector>

#include "FeedState.hpp"
#include "GlyphState.hpp"

namespace tarsel {

struct FeedReading {
    // One piece of the headline; `failed` pieces name what fails and are drawn as failing.
    struct Span {
        std::string text;
        bool failed = false;
        bool operator==(const Span &) const = default;
    };

    FeedState state = FeedState::starting;
    GlyphState glyph = GlyphState::collecting;
    std::vector<Span> spans;
    bool strong = false;
    std::optional<std::string> proof;
    bool proofStrong = false;
    bool fieldShown = false;
    bool coreActions = false;
    std::string detail;
    std::optional<std::string> observed;
    std::optional<std::string> sources;

    // The headline: the spans' texts joined with nothing between them.
    std::string text() const {
        std::string out;
        for (const auto &span : spans) out += span.text;
        return out;
    }

    bool operator==(const FeedReading &) const = default;
};

}  // namespace tarsel
