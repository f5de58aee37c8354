#pragma once
// One element of the "sources" array of "/api/sources", and that answer's body.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/Json.hpp"

namespace tarsel {

struct SourceEntry {
    std::string id;
    // "observing", "installed-no-data", "failed"; any other word means not installed.
    std::string presence;
    std::optional<std::string> origin;
    std::optional<std::string> error;
    std::int64_t consecutiveFailures = 0;
    std::optional<double> lastSuccessAt;  // ms since 1970

    bool operator==(const SourceEntry &) const = default;
};

// The whole body of "/api/sources": { "sources": [ ... ] }.
struct SourcesBody {
    std::vector<SourceEntry> sources;
    bool operator==(const SourcesBody &) const = default;
};

// The body of a 503 from "/api/collect": { "error": "..." }, the error optional.
struct RefusalBody {
    std::optional<std::string> error;
    bool operator==(const RefusalBody &) const = default;
};

void from_json(const nlohmann::json &j, SourceEntry &out);
void to_json(nlohmann::json &j, const SourceEntry &in);
void from_json(const nlohmann::json &j, SourcesBody &out);
void to_json(nlohmann::json &j, const SourcesBody &in);
void from_json(const nlohmann::json &j, RefusalBody &out);
void to_json(nlohmann::json &j, const RefusalBody &in);

}  // namespace tarsel
