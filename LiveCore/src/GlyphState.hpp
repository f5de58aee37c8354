#pragma once
// The status glyph the feed asks for; raw values are identifiers.
#include <string_view>

namespace tarsel {

enum class GlyphState { work, quiet, collecting, stale, source, sourceWork, core };

constexpr std::string_view rawValue(GlyphState glyph) {
    switch (glyph) {
    case GlyphState::work: return "work";
    case GlyphState::quiet: return "quiet";
    case GlyphState::collecting: return "collecting";
    case GlyphState::stale: return "stale";
    case GlyphState::source: return "source";
    case GlyphState::sourceWork: return "sourceWork";
    case GlyphState::core: return "core";
    }
    return "core";
}

}  // namespace tarsel
