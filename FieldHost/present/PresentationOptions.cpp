/*
 * Converts the presentation backend ("A" or "Bn") and the pacing ("link" or "count") to and from
 * their raw strings. It also resolves each choice at start-up: first from a command-line option,
 * then from a stored string, then from a fixed default.
 */
#include "present/PresentationOptions.hpp"

#include <algorithm>

namespace tarsel {

std::string_view rawValue(PresentationBackend backend) {
    return backend == PresentationBackend::metalDisplayLink ? "A" : "Bn";
}

std::string_view summary(PresentationBackend backend) {
    return backend == PresentationBackend::metalDisplayLink ? "A · Vulkan swapchain" : "Bn · Vulkan readback";
}

std::optional<PresentationBackend> presentationBackendFrom(std::string_view raw) {
    // The comparison is exact and case-sensitive against each case's raw value; any other string
    // gives nullopt.
    for (auto backend : PresentationBackends::allCases)
        if (rawValue(backend) == raw) return backend;
    return std::nullopt;
}

std::string_view rawValue(Pacing pacing) { return pacing == Pacing::linkRate ? "link" : "count"; }

std::optional<Pacing> pacingFrom(std::string_view raw) {
    if (raw == "link") return Pacing::linkRate;
    if (raw == "count") return Pacing::refreshCount;
    return std::nullopt;
}

namespace {

// The value after the first occurrence of the option, if there is one.
std::optional<std::string> optionValue(const std::vector<std::string> &arguments, std::string_view option) {
    // Only the first occurrence of the option is examined, so any later occurrence is never read.
    auto it = std::find(arguments.begin(), arguments.end(), option);
    // An option that is the last argument has no value and counts as absent.
    if (it == arguments.end() || std::next(it) == arguments.end()) return std::nullopt;
    return *std::next(it);
}

}  // namespace

PresentationBackend resolvePresentationBackend(const std::vector<std::string> &arguments,
                                               const std::optional<std::string> &stored) {
    // An unknown value after the first --presentation falls through to the stored string. For
    // example, arguments {"--presentation", "x"} with stored "A" give metalDisplayLink.
    if (auto value = optionValue(arguments, "--presentation"))
        if (auto backend = presentationBackendFrom(*value)) return *backend;
    // Only the exact stored string "A" selects metalDisplayLink; an absent or different preference
    // gives viewDisplayLink.
    if (stored && *stored == "A") return PresentationBackend::metalDisplayLink;
    return PresentationBackend::viewDisplayLink;
}

Pacing resolvePacing(const std::vector<std::string> &arguments, const std::optional<std::string> &stored) {
    if (auto value = optionValue(arguments, "--pacing"))
        if (auto pacing = pacingFrom(*value)) return *pacing;
    // Only the exact stored string "count" selects refreshCount; anything else, or nothing, gives
    // linkRate.
    if (stored && *stored == "count") return Pacing::refreshCount;
    return Pacing::linkRate;
}

}  // namespace tarsel
