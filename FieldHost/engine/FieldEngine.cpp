/*
 * Wraps the engine's C handle for the host. The constructor creates the handle and reads the
 * engine's Vulkan objects once. Each method then forwards to one C call and maps the raw result
 * through the free functions here, which turn status codes, fixed-size text buffers and hit
 * records into host types. Creation and landscape failures come back as text in a zero-filled
 * stack buffer and are thrown as FieldEngineError.
 */
#include "engine/FieldEngine.hpp"

#include <QString>
#include <cstring>

#include "field_engine.h"

namespace tarsel {

namespace {

// Only the create kind gets the start-up prefix; every other kind reads as a refused landscape.
std::string describe(FieldEngineError::Kind kind, const std::string &message) {
    return (kind == FieldEngineError::Kind::create ? "FIELD engine could not start: " : "landscape refused: ") + message;
}

// The engine cuts ids at 127 bytes, possibly inside a character: drop the broken tail.
std::string cutAtCharacter(std::string text) {
    // Walks back over continuation bytes (10xxxxxx) to the last lead byte, then compares the bytes
    // present with the length the lead byte announces. For "…E2 82", lead stops after E2, need is
    // 3 but only 2 are present, so both bytes go. If every byte is a continuation byte, lead
    // reaches 0 and nothing is cut.
    size_t end = text.size();
    size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
        const unsigned char c = static_cast<unsigned char>(text[lead - 1]);
        const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (end - (lead - 1) < need) text.resize(lead - 1);
    }
    return text;
}

}  // namespace

FieldEngineError::FieldEngineError(Kind kind, std::string message)
    : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

std::string messageFrom(const char *buffer, size_t capacity) {
    // With no NUL inside the capacity, the whole buffer is taken as the message.
    const void *nul = std::memchr(buffer, 0, capacity);
    const size_t length = nul ? static_cast<const char *>(nul) - buffer : capacity;
    return QString::fromUtf8(buffer, static_cast<qsizetype>(length)).toStdString();
}

RenderResult renderResultFrom(uint32_t status, uint32_t cadence, double cpuMs, double inputTimestamp,
                              uint32_t inputs, uint32_t instances, FrameCamera camera, uint32_t band) {
    RenderResult r;
    // Any nonzero status counts as not drawn.
    r.drawn = status == 0;
    r.cadence = cadence == 0 ? Cadence::idle() : Cadence::every(cadence);
    r.cpuMs = cpuMs;
    r.inputTimestamp = inputTimestamp;
    r.inputs = static_cast<int>(inputs);
    // The count is clamped before the cast so a large engine count cannot turn negative.
    r.instances = static_cast<int>(std::min<uint32_t>(instances, INT32_MAX));
    r.camera = camera;
    // 0 and 2 are named; 1 and any unknown value fall back to environment.
    r.band = band == 0 ? ZoomBand::strata : band == 2 ? ZoomBand::proximity : ZoomBand::environment;
    return r;
}

std::optional<Hit> hitFrom(int64_t kind, double x, double y, const char *id, size_t idCapacity) {
    // Only kinds 1 to 4 map to Hit::Kind; anything else means nothing was hit.
    if (kind < 1 || kind > 4) return std::nullopt;
    // Reads at most 128 bytes, stops at the first NUL and keeps at most 127. For example, 200
    // bytes with no NUL give 127 bytes, and cutAtCharacter then drops a character split at that
    // cut.
    const size_t cap = std::min<size_t>(idCapacity, 128);
    const void *nul = std::memchr(id, 0, cap);
    const size_t length = std::min<size_t>(nul ? static_cast<const char *>(nul) - id : cap, 127);
    const std::string bytes = cutAtCharacter(std::string(id, length));
    return Hit{static_cast<Hit::Kind>(kind), QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString(), x, y};
}

FieldEngine::FieldEngine(double width, double height) {
    // Zero-filled, so the message is empty text if the engine writes nothing.
    char message[messageCapacity] = {};
    raw_ = fe_create(message, sizeof message, width, height);
    // Throwing here means the destructor never runs, so fe_destroy is not reached for a failed
    // creation.
    if (!raw_) throw FieldEngineError(FieldEngineError::Kind::create, messageFrom(message, sizeof message));
    instance_ = static_cast<VkInstance>(fe_vk_instance(raw_));
    physicalDevice_ = static_cast<VkPhysicalDevice>(fe_vk_physical_device(raw_));
    device_ = static_cast<VkDevice>(fe_vk_device(raw_));
    queueFamily_ = fe_vk_queue_family(raw_);
}

FieldEngine::~FieldEngine() { fe_destroy(raw_); }

void FieldEngine::resize(double width, double height) { fe_resize(raw_, width, height); }

LandscapeUpdate FieldEngine::setLandscape(std::span<const uint8_t> document) {
    char message[messageCapacity] = {};
    // 0 means accepted and 2 means unchanged; any other code throws with the engine's message.
    const uint32_t r = fe_set_landscape(raw_, document.data(), document.size(), message, sizeof message);
    if (r == 0) return LandscapeUpdate::accepted;
    if (r == 2) return LandscapeUpdate::unchanged;
    throw FieldEngineError(FieldEngineError::Kind::landscape, messageFrom(message, sizeof message));
}

LandscapeUpdate FieldEngine::setLandscape(const std::string &document) {
    // Views the string's bytes in place for the span overload.
    return setLandscape(std::span(reinterpret_cast<const uint8_t *>(document.data()), document.size()));
}

void FieldEngine::input(const Input &in, double now) {
    fe_input(raw_, static_cast<uint32_t>(in.kind), in.a, in.b, in.c, now);
}

void FieldEngine::keep(double wx, double wy, double vx, double vy) { fe_keep(raw_, wx, wy, vx, vy); }

std::optional<Hit> FieldEngine::pick(double vx, double vy) {
    FeHit hit{};
    const uint32_t kind = fe_pick(raw_, &hit, vx, vy);
    return hitFrom(static_cast<int32_t>(kind), hit.x, hit.y, hit.id, sizeof hit.id);
}

std::optional<Hit> FieldEngine::select(double vx, double vy, double now) {
    FeHit hit{};
    const uint32_t kind = fe_select(raw_, &hit, vx, vy, now);
    return hitFrom(static_cast<int32_t>(kind), hit.x, hit.y, hit.id, sizeof hit.id);
}

Cadence FieldEngine::cadence(double now) {
    const uint32_t c = fe_cadence(raw_, now);
    // Uses the same mapping as renderResultFrom: 0 is idle, n is every n-th refresh.
    return c == 0 ? Cadence::idle() : Cadence::every(c);
}

RenderResult FieldEngine::render(VkImage target, uint32_t width, uint32_t height, double dt, double now) {
    const FeFrame f = fe_render(raw_, target, width, height, dt, now);
    return renderResultFrom(f.status, f.cadence, f.cpu_ms, f.input_timestamp, f.inputs, f.instances,
                            FrameCamera{f.zoom, f.cx, f.cy, f.width, f.height}, f.band);
}

FieldEngine::Image FieldEngine::exportImage(double scale) {
    Image image;
    // The first call, with no buffer, yields the byte count and fills in the dimensions. The
    // second call fills a buffer of exactly that size.
    const size_t size = fe_export(raw_, nullptr, 0, &image.width, &image.height, scale);
    image.rgba.assign(size, 0);
    fe_export(raw_, image.rgba.data(), image.rgba.size(), &image.width, &image.height, scale);
    return image;
}

std::vector<uint8_t> FieldEngine::exportResidual() {
    // Every call does the whole export (a bake and the projection), so the first one is
    // made with room for the largest projection the format can hold: one call, not a
    // sizing call and a second export. Should a projection ever be longer, it is not
    // copied and the call is made again with room for it.
    std::vector<uint8_t> bytes(residualCapacity, 0);
    // Each oversized answer regrows the buffer to the reported size and retries. After three
    // oversized answers in a row the result is empty.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const size_t size = fe_export_residual(raw_, bytes.data(), bytes.size());
        if (size <= bytes.size()) {
            bytes.resize(size);
            return bytes;
        }
        bytes.assign(size, 0);
    }
    return {};
}

VkResult FieldEngine::submit(const VkSubmitInfo &info, VkFence fence) {
    // Submits exactly one VkSubmitInfo; the fence handle travels as a 64-bit integer.
    return static_cast<VkResult>(fe_vk_queue_submit(raw_, 1, &info, reinterpret_cast<uint64_t>(fence)));
}

VkResult FieldEngine::waitIdle() { return static_cast<VkResult>(fe_vk_queue_wait_idle(raw_)); }

}  // namespace tarsel
