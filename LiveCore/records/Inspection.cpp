/*
 * Converts Inspection and its State, Row and Group parts to and from JSON. Decoding nests:
 * Inspection reads its groups, each Group reads its rows, and any failure comes back with a path
 * such as "groups[1].rows[0].value". Encoding omits optional text fields that are not set.
 */
#include "records/Inspection.hpp"

namespace tarsel {

using records::expectObject;
using records::optional;
using records::put;
using records::required;

void from_json(const nlohmann::json &j, Inspection::State &out) {
    expectObject(j);
    out = {required<std::string>(j, "text"), optional<std::string>(j, "status")};
}

void to_json(nlohmann::json &j, const Inspection::State &in) {
    j = nlohmann::json::object();
    put(j, "text", in.text);
    put(j, "status", in.status);
}

void from_json(const nlohmann::json &j, Inspection::Row &out) {
    expectObject(j);
    // key and value are required strings, so a numeric value must be sent as text. tone and note
    // may be absent or null.
    out = {required<std::string>(j, "key"), required<std::string>(j, "value"),
           optional<std::string>(j, "tone"), optional<std::string>(j, "note")};
}

void to_json(nlohmann::json &j, const Inspection::Row &in) {
    j = nlohmann::json::object();
    put(j, "key", in.key);
    put(j, "value", in.value);
    put(j, "tone", in.tone);
    put(j, "note", in.note);
}

void from_json(const nlohmann::json &j, Inspection::Group &out) {
    expectObject(j);
    // metadata is required, so a group without it fails rather than defaulting to false.
    out = {required<std::string>(j, "title"), required<bool>(j, "metadata"),
           required<std::vector<Inspection::Row>>(j, "rows")};
}

void to_json(nlohmann::json &j, const Inspection::Group &in) {
    j = nlohmann::json::object();
    put(j, "title", in.title);
    put(j, "metadata", in.metadata);
    put(j, "rows", in.rows);
}

void from_json(const nlohmann::json &j, Inspection &out) {
    expectObject(j);
    // The list is positional and must match the member order of Inspection.
    out = {
        required<std::string>(j, "id"),
        required<std::string>(j, "eyebrow"),
        required<std::string>(j, "title"),
        required<Inspection::State>(j, "state"),
        required<std::vector<Inspection::Group>>(j, "groups"),
        optional<std::string>(j, "failure"),
        optional<std::string>(j, "reveal"),
    };
}

// failure and reveal are written only when set; groups is always written, as [] when empty.
void to_json(nlohmann::json &j, const Inspection &in) {
    j = nlohmann::json::object();
    put(j, "id", in.id);
    put(j, "eyebrow", in.eyebrow);
    put(j, "title", in.title);
    put(j, "state", in.state);
    put(j, "groups", in.groups);
    put(j, "failure", in.failure);
    put(j, "reveal", in.reveal);
}

}  // namespace tarsel
