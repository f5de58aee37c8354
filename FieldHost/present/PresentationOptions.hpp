#pragma once
// Which driver presents the FIELD and how a stride is realised, fixed at start-up
// from the command line, else the stored preferences.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

// "A" would present through a swapchain of its own; until that exists it runs as "Bn".
enum class PresentationBackend { metalDisplayLink, viewDisplayLink };

struct PresentationBackends {
    static constexpr PresentationBackend allCases[] = {PresentationBackend::metalDisplayLink,
                                                       PresentationBackend::viewDisplayLink};
    static constexpr PresentationBackend provisionalDefault = PresentationBackend::viewDisplayLink;
};

std::string_view rawValue(PresentationBackend backend);
std::string_view summary(PresentationBackend backend);
std::optional<PresentationBackend> presentationBackendFrom(std::string_view raw);

enum class Pacing { linkRate, refreshCount };

std::string_view rawValue(Pacing pacing);
std::optional<Pacing> pacingFrom(std::string_view raw);

// The first "--presentation" / "--pacing" with a known value wins; otherwise the stored
// string ("FieldPresentation" / "FieldPacing"), where only the other case's raw value
// selects it.
PresentationBackend resolvePresentationBackend(const std::vector<std::string> &arguments,
                                               const std::optional<std::string> &stored);
Pacing resolvePacing(const std::vector<std::string> &arguments, const std::optional<std::string> &stored);

}  // namespace tarsel
