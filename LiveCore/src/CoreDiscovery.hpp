#pragma once
// The discovery file a running Core writes next to its store (store path +
// ".core.json"). The app only reads it, each time as one of two separate records;
// any reading problem counts as finding no Core there.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarsel {

// Where the Core takes phone displays; passed on to pairing unchanged.
struct DisplayEndpoint {
    std::int64_t protocol = 0;
    std::int64_t landscape = 0;
    std::string coreId;
    std::string caPin;
    std::int64_t port = 0;
    std::string controlUrl;
    std::string controlToken;  // a bearer credential: never logged
    bool operator==(const DisplayEndpoint &) const = default;
};

void from_json(const nlohmann::json &j, DisplayEndpoint &out);

// What the supervisor needs to attach: who wrote the file and where it serves.
struct DiscoveryRecord {
    std::int32_t pid = 0;
    std::string url;
    bool operator==(const DiscoveryRecord &) const = default;
};

std::filesystem::path discoveryPath(const std::string &storePath);

// None when the file is missing, unreadable, not JSON, or lacks "pid" or "url".
std::optional<DiscoveryRecord> readDiscoveryRecord(const std::filesystem::path &file);

// None as above, or when "display" is absent or incomplete.
std::optional<DisplayEndpoint> readDisplayEndpoint(const std::filesystem::path &file);

}  // namespace tarsel
