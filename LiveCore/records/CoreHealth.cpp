/*
 * Converts CoreHealth to and from JSON with the shared readers in records/Json.hpp. Decoding needs
 * an object and reads each key by name, and encoding writes store only when it is set, so a
 * decoded body encodes back to equal JSON.
 */
#include "records/CoreHealth.hpp"

namespace tarsel {

using records::expectObject;
using records::optional;
using records::put;
using records::required;

void from_json(const nlohmann::json &j, CoreHealth &out) {
    expectObject(j);
    // The braced list is positional, so its entries must follow the field order of CoreHealth. A
    // pid outside 32-bit range fails as "pid: expected a 32-bit integer".
    out = {
        required<std::int32_t>(j, "pid"),
        required<std::string>(j, "version"),
        required<std::map<std::string, std::int64_t>>(j, "contract"),
        optional<std::string>(j, "store"),
        required<CoreObservation>(j, "health"),
    };
}

void to_json(nlohmann::json &j, const CoreHealth &in) {
    j = nlohmann::json::object();
    put(j, "pid", in.pid);
    put(j, "version", in.version);
    put(j, "contract", in.contract);
    put(j, "store", in.store);
    put(j, "health", in.health);
}

}  // namespace tarsel
