/*
 * Converts LogReading and its per-run Row to and from JSON. LogReading decodes its rows through
 * the vector path in decode, so a bad row is reported with its index, e.g. "rows[4].durationMs".
 * Optional row fields are omitted on encoding when unset.
 */
#include "records/LogReading.hpp"

namespace tarsel {

using records::expectObject;
using records::optional;
using records::put;
using records::required;
using Text = std::string;

void from_json(const nlohmann::json &j, LogReading::Row &out) {
    expectObject(j);
    // The list is positional and must follow Row's field order. depth must be an integer, while
    // the double fields startedAt, durationMs and waitedMs also accept integers. The double fields
    // tokens and tools may be absent or null.
    out = {
        required<Text>(j, "id"),
        required<double>(j, "startedAt"),
        required<Text>(j, "label"),
        required<std::int64_t>(j, "depth"),
        optional<Text>(j, "context"),
        optional<Text>(j, "model"),
        required<Text>(j, "status"),
        required<bool>(j, "stopped"),
        required<double>(j, "durationMs"),
        required<bool>(j, "inferred"),
        optional<double>(j, "tokens"),
        optional<double>(j, "tools"),
        required<double>(j, "waitedMs"),
        optional<Text>(j, "inField"),
    };
}

void to_json(nlohmann::json &j, const LogReading::Row &in) {
    j = nlohmann::json::object();
    put(j, "id", in.id);
    put(j, "startedAt", in.startedAt);
    put(j, "label", in.label);
    put(j, "depth", in.depth);
    put(j, "context", in.context);
    put(j, "model", in.model);
    put(j, "status", in.status);
    put(j, "stopped", in.stopped);
    put(j, "durationMs", in.durationMs);
    put(j, "inferred", in.inferred);
    put(j, "tokens", in.tokens);
    put(j, "tools", in.tools);
    put(j, "waitedMs", in.waitedMs);
    put(j, "inField", in.inField);
}

void from_json(const nlohmann::json &j, LogReading &out) {
    expectObject(j);
    // window, now and rows are all required; an empty log still needs "rows": [].
    out = {required<Text>(j, "window"), required<double>(j, "now"),
           required<std::vector<LogReading::Row>>(j, "rows")};
}

// Every key is written here, since none of these three fields is optional.
void to_json(nlohmann::json &j, const LogReading &in) {
    j = nlohmann::json::object();
    put(j, "window", in.window);
    put(j, "now", in.now);
    put(j, "rows", in.rows);
}

}  // namespace tarsel
