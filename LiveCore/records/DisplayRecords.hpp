#pragma once
// The bodies of the Core's display control endpoint ("/v1"): grants, the paired
// displays, and the frames the app posts for them to draw.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/Json.hpp"

namespace tarsel {

// "POST /v1/grants" → 201: the one-time grant a phone redeems through the QR code.
struct GrantResponse {
    struct Payload {
        std::int64_t expires = 0;  // ms since 1970
        bool operator==(const Payload &) const = default;
    };
    std::string uri;  // what the QR code carries
    Payload payload;
    bool operator==(const GrantResponse &) const = default;
};

// "GET /v1/displays" → 200.
struct DisplaysResponse {
    struct Display {
        std::string deviceId;
        std::string name;
        std::int64_t pairedAt = 0;   // ms since 1970
        std::int64_t expiresAt = 0;  // ms since 1970: when its trust ends
        std::optional<std::int64_t> revokedAt;
        // Holding a frame request open now, or seen in the last few seconds. Absent reads as false.
        bool connected = false;
        bool operator==(const Display &) const = default;
    };
    std::vector<Display> displays;
    bool operator==(const DisplaysResponse &) const = default;
};

// One piece of the state line a display shows above its FIELD.
struct HeadlineSpan {
    std::string text;
    bool failed = false;
    bool operator==(const HeadlineSpan &) const = default;
};

// "POST /v1/frames": the newest drawing of the FIELD for the connected displays.
struct DisplayFrame {
    std::string residual;  // base64 of the engine's residual projection
    std::vector<HeadlineSpan> headline;
    bool strong = false;
    bool operator==(const DisplayFrame &) const = default;
};

// "POST /v1/frames" → 202.
struct FrameAccepted {
    std::int64_t seq = 0;
    std::int64_t connected = 0;  // displays connected when the frame was taken
    bool operator==(const FrameAccepted &) const = default;
};

void from_json(const nlohmann::json &j, GrantResponse::Payload &out);
void to_json(nlohmann::json &j, const GrantResponse::Payload &in);
void from_json(const nlohmann::json &j, GrantResponse &out);
void to_json(nlohmann::json &j, const GrantResponse &in);
void from_json(const nlohmann::json &j, DisplaysResponse::Display &out);
void to_json(nlohmann::json &j, const DisplaysResponse::Display &in);
void from_json(const nlohmann::json &j, DisplaysResponse &out);
void to_json(nlohmann::json &j, const DisplaysResponse &in);
void from_json(const nlohmann::json &j, HeadlineSpan &out);
void to_json(nlohmann::json &j, const HeadlineSpan &in);
void from_json(const nlohmann::json &j, DisplayFrame &out);
void to_json(nlohmann::json &j, const DisplayFrame &in);
void from_json(const nlohmann::json &j, FrameAccepted &out);
void to_json(nlohmann::json &j, const FrameAccepted &in);

}  // namespace tarsel
