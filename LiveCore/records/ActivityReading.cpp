/*
 * nlohmann::json adapters for ActivityReading and its three nested types, so json.get and json
 * assignment work on them. Each reader checks for an object, then fills the struct through
 * required and optional lookups. Each writer starts from an empty object and puts every member
 * under the same key the reader uses. The braced initializers follow the structs' member order, so
 * reordering members in the header silently swaps fields here. Example: {"k":"a","v":"b"} reads as
 * Row{k "a", v "b"} and writes back to the same keys.
 */
#include "records/ActivityReading.hpp"

namespace tarsel {

using records::expectObject;
using records::optional;
using records::put;
using records::required;
using Text = std::string;

void from_json(const nlohmann::json &j, ActivityReading::Row &out) {
    expectObject(j);
    // Order k then v, matching Row's members.
    out = {required<Text>(j, "k"), required<Text>(j, "v")};
}

void to_json(nlohmann::json &j, const ActivityReading::Row &in) {
    j = nlohmann::json::object();
    put(j, "k", in.k);
    put(j, "v", in.v);
}

void from_json(const nlohmann::json &j, ActivityReading::Period &out) {
    expectObject(j);
    // Order k, w, s, matching Period's members.
    out = {required<Text>(j, "k"), required<Text>(j, "w"), required<Text>(j, "s")};
}

void to_json(nlohmann::json &j, const ActivityReading::Period &in) {
    j = nlohmann::json::object();
    put(j, "k", in.k);
    put(j, "w", in.w);
    put(j, "s", in.s);
}

void from_json(const nlohmann::json &j, ActivityReading::Evidence &out) {
    expectObject(j);
    // Order k, t, v, e, focus, matching Evidence; t and focus may be absent.
    out = {required<Text>(j, "k"), optional<Text>(j, "t"), required<Text>(j, "v"),
           required<Text>(j, "e"), optional<ReadingRequest>(j, "focus")};
}

void to_json(nlohmann::json &j, const ActivityReading::Evidence &in) {
    j = nlohmann::json::object();
    put(j, "k", in.k);
    put(j, "t", in.t);
    put(j, "v", in.v);
    put(j, "e", in.e);
    put(j, "focus", in.focus);
}

void from_json(const nlohmann::json &j, ActivityReading &out) {
    expectObject(j);
    // Fifteen initializers in member order; a member added to the struct must be read at the same
    // position.
    out = {
        required<ReadingRequest>(j, "request"),
        required<Text>(j, "title"),
        required<Text>(j, "resolution"),
        optional<Text>(j, "window"),
        optional<std::vector<ActivityReading::Period>>(j, "periods"),
        optional<Text>(j, "qualification"),
        required<bool>(j, "partial"),
        optional<Text>(j, "verdict"),
        optional<Text>(j, "finding"),
        required<std::vector<ActivityReading::Row>>(j, "reasons"),
        required<std::vector<ActivityReading::Row>>(j, "observation"),
        optional<Text>(j, "evidenceCaption"),
        required<std::vector<ActivityReading::Evidence>>(j, "evidence"),
        required<Text>(j, "command"),
        required<Text>(j, "text"),
    };
}

void to_json(nlohmann::json &j, const ActivityReading &in) {
    j = nlohmann::json::object();
    // Keys match the reader one for one, so a written reading reads back with the same keys.
    put(j, "request", in.request);
    put(j, "title", in.title);
    put(j, "resolution", in.resolution);
    put(j, "window", in.window);
    put(j, "periods", in.periods);
    put(j, "qualification", in.qualification);
    put(j, "partial", in.partial);
    put(j, "verdict", in.verdict);
    put(j, "finding", in.finding);
    put(j, "reasons", in.reasons);
    put(j, "observation", in.observation);
    put(j, "evidenceCaption", in.evidenceCaption);
    put(j, "evidence", in.evidence);
    put(j, "command", in.command);
    put(j, "text", in.text);
}

}  // namespace tarsel
