/*
 * Converts the "/api/sources" records between JSON and structs. Each from_json first calls
 * expectObject, then reads the fields through required and optional. Each to_json replaces `j`
 * with a fresh object and writes every member with put under the same key. SourcesBody reaches
 * SourceEntry's pair through the vector conversion of nlohmann::json.
 */
#include "records/SourceEntry.hpp"

namespace tarsel {

using records::expectObject;
using records::optional;
using records::put;
using records::required;

void from_json(const nlohmann::json &j, SourceEntry &out) {
    expectObject(j);
    // The braced list fills SourceEntry by position, so its order must follow the struct's
    // declaration order. If two fields of the same type are swapped, the code still compiles but
    // each field gets the other key's value.
    out = {
        required<std::string>(j, "id"),
        required<std::string>(j, "presence"),
        optional<std::string>(j, "origin"),
        optional<std::string>(j, "error"),
        required<std::int64_t>(j, "consecutiveFailures"),
        optional<double>(j, "lastSuccessAt"),
    };
}

void to_json(nlohmann::json &j, const SourceEntry &in) {
    j = nlohmann::json::object();
    put(j, "id", in.id);
    put(j, "presence", in.presence);
    put(j, "origin", in.origin);
    put(j, "error", in.error);
    put(j, "consecutiveFailures", in.consecutiveFailures);
    put(j, "lastSuccessAt", in.lastSuccessAt);
}

void from_json(const nlohmann::json &j, SourcesBody &out) {
    expectObject(j);
    out = {required<std::vector<SourceEntry>>(j, "sources")};
}

void to_json(nlohmann::json &j, const SourcesBody &in) {
    j = nlohmann::json::object();
    put(j, "sources", in.sources);
}

void from_json(const nlohmann::json &j, RefusalBody &out) {
    expectObject(j);
    out = {optional<std::string>(j, "error")};
}

void to_json(nlohmann::json &j, const RefusalBody &in) {
    j = nlohmann::json::object();
    put(j, "error", in.error);
}

}  // namespace tarsel
