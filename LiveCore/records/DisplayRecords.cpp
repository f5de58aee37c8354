/*
 * Converts the display endpoint's bodies to and from JSON: grants, paired displays, posted frames
 * and their acceptance. Decoding checks for an object and reads fields by key. A few flags and
 * lists default when absent, through value_or on an optional read. Encoding always writes those
 * defaulted fields, so a body that left them out gains them on the way back, yet still decodes to
 * an equal record.
 */
#include "records/DisplayRecords.hpp"

namespace tarsel {

using records::expectObject;
using records::optional;
using records::put;
using records::required;

void from_json(const nlohmann::json &j, GrantResponse::Payload &out) {
    expectObject(j);
    // expires must be an integer; a fractional number such as 1.5 fails as "expires: expected an
    // integer".
    out = {required<std::int64_t>(j, "expires")};
}

void to_json(nlohmann::json &j, const GrantResponse::Payload &in) {
    j = nlohmann::json::object();
    put(j, "expires", in.expires);
}

void from_json(const nlohmann::json &j, GrantResponse &out) {
    expectObject(j);
    // A payload error carries both keys in its path, e.g. "payload.expires: is missing".
    out = {required<std::string>(j, "uri"), required<GrantResponse::Payload>(j, "payload")};
}

void to_json(nlohmann::json &j, const GrantResponse &in) {
    j = nlohmann::json::object();
    put(j, "uri", in.uri);
    put(j, "payload", in.payload);
}

void from_json(const nlohmann::json &j, DisplaysResponse::Display &out) {
    expectObject(j);
    // Entries follow the field order of Display. revokedAt stays empty when absent or null, while
    // connected becomes false when absent or null.
    out = {
        required<std::string>(j, "deviceId"),
        required<std::string>(j, "name"),
        required<std::int64_t>(j, "pairedAt"),
        required<std::int64_t>(j, "expiresAt"),
        optional<std::int64_t>(j, "revokedAt"),
        optional<bool>(j, "connected").value_or(false),
    };
}

void to_json(nlohmann::json &j, const DisplaysResponse::Display &in) {
    j = nlohmann::json::object();
    put(j, "deviceId", in.deviceId);
    put(j, "name", in.name);
    put(j, "pairedAt", in.pairedAt);
    put(j, "expiresAt", in.expiresAt);
    put(j, "revokedAt", in.revokedAt);
    // connected is always written, even when false.
    put(j, "connected", in.connected);
}

void from_json(const nlohmann::json &j, DisplaysResponse &out) {
    expectObject(j);
    // Each element error is reported with its index, e.g. "displays[2].name: is missing".
    out = {required<std::vector<DisplaysResponse::Display>>(j, "displays")};
}

void to_json(nlohmann::json &j, const DisplaysResponse &in) {
    j = nlohmann::json::object();
    put(j, "displays", in.displays);
}

void from_json(const nlohmann::json &j, HeadlineSpan &out) {
    expectObject(j);
    // A span without "failed", or with it null, is read as not failed.
    out = {required<std::string>(j, "text"), optional<bool>(j, "failed").value_or(false)};
}

void to_json(nlohmann::json &j, const HeadlineSpan &in) {
    j = nlohmann::json::object();
    put(j, "text", in.text);
    put(j, "failed", in.failed);
}

void from_json(const nlohmann::json &j, DisplayFrame &out) {
    expectObject(j);
    // Only residual is required. A frame of just {"residual": "..."} decodes with an empty
    // headline and strong false.
    out = {
        required<std::string>(j, "residual"),
        optional<std::vector<HeadlineSpan>>(j, "headline").value_or(std::vector<HeadlineSpan>{}),
        optional<bool>(j, "strong").value_or(false),
    };
}

void to_json(nlohmann::json &j, const DisplayFrame &in) {
    j = nlohmann::json::object();
    put(j, "residual", in.residual);
    put(j, "headline", in.headline);
    put(j, "strong", in.strong);
}

void from_json(const nlohmann::json &j, FrameAccepted &out) {
    expectObject(j);
    // Both counters are required integers; a missing connected fails as "connected: is missing".
    out = {required<std::int64_t>(j, "seq"), required<std::int64_t>(j, "connected")};
}

void to_json(nlohmann::json &j, const FrameAccepted &in) {
    j = nlohmann::json::object();
    put(j, "seq", in.seq);
    put(j, "connected", in.connected);
}

}  // namespace tarsel
