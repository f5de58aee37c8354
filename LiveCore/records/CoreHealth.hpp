#pragma once
// The answer of "/api/health": who the Core is, which contracts it serves and what
// it currently observes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "records/CoreObservation.hpp"
#include "records/Json.hpp"

namespace tarsel {

struct CoreHealth {
    std::int32_t pid = 0;                        // must fit 32 bits signed
    std::string version;
    std::map<std::string, std::int64_t> contract;  // contract name -> version
    std::optional<std::string> store;            // the store's file path
    CoreObservation health;

    bool operator==(const CoreHealth &) const = default;
};

void from_json(const nlohmann::json &j, CoreHealth &out);
void to_json(nlohmann::json &j, const CoreHealth &in);

}  // namespace tarsel
