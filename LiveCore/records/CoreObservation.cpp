/*
 * Converts CoreObservation and its nested Fault, Store, OS, Failing and Sources records to and
 * from JSON. Each from_json first checks that it got an object, then reads keys through required
 * or optional. Those helpers wrap any failure with the key, so a fault deep inside reads as a path
 * such as "failing.web.rounds". Each to_json starts from an empty object and writes optional
 * fields only when they are set, so decoding the output gives back an equal record.
 */
#include "records/CoreObservation.hpp"

namespace tarsel {

using records::expectObject;
using records::optional;
using records::put;
using records::required;

void from_json(const nlohmann::json &j, CoreObservation::Fault &out) {
    expectObject(j);
    out = {required<std::string>(j, "message"), required<std::string>(j, "remedy")};
}

void to_json(nlohmann::json &j, const CoreObservation::Fault &in) {
    j = nlohmann::json::object();
    put(j, "message", in.message);
    put(j, "remedy", in.remedy);
}

void from_json(const nlohmann::json &j, CoreObservation::Store &out) {
    expectObject(j);
    out = {required<bool>(j, "ok"), optional<std::string>(j, "remedy")};
}

void to_json(nlohmann::json &j, const CoreObservation::Store &in) {
    j = nlohmann::json::object();
    put(j, "ok", in.ok);
    put(j, "remedy", in.remedy);
}

void from_json(const nlohmann::json &j, CoreObservation::OS &out) {
    expectObject(j);
    // lastSampleAt goes through readDouble, which takes any JSON number, so an integer such as
    // 1700000000000 is accepted.
    out = {required<bool>(j, "running"), optional<std::string>(j, "lastError"),
           optional<double>(j, "lastSampleAt")};
}

void to_json(nlohmann::json &j, const CoreObservation::OS &in) {
    j = nlohmann::json::object();
    put(j, "running", in.running);
    put(j, "lastError", in.lastError);
    put(j, "lastSampleAt", in.lastSampleAt);
}

void from_json(const nlohmann::json &j, CoreObservation::Failing &out) {
    expectObject(j);
    // rounds must be an integer, though a whole-valued float like 3.0 is read as 3. since may be
    // absent or null.
    out = {optional<double>(j, "since"), required<std::int64_t>(j, "rounds")};
}

void to_json(nlohmann::json &j, const CoreObservation::Failing &in) {
    j = nlohmann::json::object();
    put(j, "since", in.since);
    put(j, "rounds", in.rounds);
}

void from_json(const nlohmann::json &j, CoreObservation::Sources &out) {
    expectObject(j);
    out = {required<std::int64_t>(j, "total"), required<std::int64_t>(j, "reported")};
}

void to_json(nlohmann::json &j, const CoreObservation::Sources &in) {
    j = nlohmann::json::object();
    put(j, "total", in.total);
    put(j, "reported", in.reported);
}

void from_json(const nlohmann::json &j, CoreObservation &out) {
    expectObject(j);
    // The list is positional and must match the field order in CoreObservation. failingSources and
    // errors are required, so an empty list or map must still arrive as [] or {}, not be left out.
    out = {
        required<bool>(j, "ok"),
        optional<CoreObservation::Fault>(j, "fault"),
        required<std::vector<std::string>>(j, "failingSources"),
        required<std::map<std::string, std::string>>(j, "errors"),
        required<CoreObservation::Store>(j, "store"),
        required<CoreObservation::OS>(j, "os"),
        optional<CoreObservation::Sources>(j, "sources"),
        optional<std::map<std::string, CoreObservation::Failing>>(j, "failing"),
    };
}

// Containers and nested records are written through their own to_json, so an empty failingSources
// is still written as []. Absent fault, sources and failing are left out entirely.
void to_json(nlohmann::json &j, const CoreObservation &in) {
    j = nlohmann::json::object();
    put(j, "ok", in.ok);
    put(j, "fault", in.fault);
    put(j, "failingSources", in.failingSources);
    put(j, "errors", in.errors);
    put(j, "store", in.store);
    put(j, "os", in.os);
    put(j, "sources", in.sources);
    put(j, "failing", in.failing);
}

}  // namespace tarsel
