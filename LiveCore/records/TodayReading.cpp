/*
 * Reads and writes the "/api/today" answer, with one from_json/to_json pair for each nested record
 * and one for TodayReading itself. Decoding calls expectObject and then required or optional for
 * each field. Encoding replaces `j` with a new object and writes each member with put. Every JSON
 * key is spelled exactly as its member. The top-level pair reaches the nested pairs through
 * nlohmann::json's vector and optional conversions. Decoding a reading therefore walks from groups
 * to rows to medians, each by its own function here.
 */
#include "records/TodayReading.hpp"

namespace tarsel {

using records::expectObject;
using records::optional;
using records::put;
using records::required;
using Text = std::string;

void from_json(const nlohmann::json &j, TodayReading::Measure &out) {
    expectObject(j);
    // The aggregate is filled by position, so this order must match Measure's members. Of the six
    // fields, note, assumption and tone are read with optional; key, value and inferred are read
    // with required.
    out = {required<Text>(j, "key"),        required<Text>(j, "value"),
           optional<Text>(j, "note"),       required<bool>(j, "inferred"),
           optional<Text>(j, "assumption"), optional<Text>(j, "tone")};
}

void to_json(nlohmann::json &j, const TodayReading::Measure &in) {
    // Assigning a new object drops whatever `j` held before, so a reused json value never keeps
    // stale keys. Every to_json in this file starts the same way.
    j = nlohmann::json::object();
    put(j, "key", in.key);
    put(j, "value", in.value);
    put(j, "note", in.note);
    put(j, "inferred", in.inferred);
    put(j, "assumption", in.assumption);
    put(j, "tone", in.tone);
}

void from_json(const nlohmann::json &j, TodayReading::Hour &out) {
    expectObject(j);
    // computeMs is read as a double, while hour, runs and peak are read as 64-bit integers,
    // matching the member types in Hour.
    out = {required<std::int64_t>(j, "hour"), required<double>(j, "computeMs"),
           required<std::int64_t>(j, "runs"), required<std::int64_t>(j, "peak")};
}

void to_json(nlohmann::json &j, const TodayReading::Hour &in) {
    j = nlohmann::json::object();
    put(j, "hour", in.hour);
    put(j, "computeMs", in.computeMs);
    put(j, "runs", in.runs);
    put(j, "peak", in.peak);
}

void from_json(const nlohmann::json &j, TodayReading::Median &out) {
    expectObject(j);
    out = {required<Text>(j, "text"), required<Text>(j, "title"), required<bool>(j, "absent")};
}

void to_json(nlohmann::json &j, const TodayReading::Median &in) {
    j = nlohmann::json::object();
    put(j, "text", in.text);
    put(j, "title", in.title);
    put(j, "absent", in.absent);
}

void from_json(const nlohmann::json &j, TodayReading::GroupRow &out) {
    expectObject(j);
    // The median is the only optional field of a row; when present it is decoded by the Median
    // from_json above.
    out = {required<Text>(j, "key"),
           required<Text>(j, "label"),
           required<Text>(j, "detail"),
           required<std::int64_t>(j, "failed"),
           required<double>(j, "fraction"),
           optional<TodayReading::Median>(j, "median")};
}

void to_json(nlohmann::json &j, const TodayReading::GroupRow &in) {
    j = nlohmann::json::object();
    put(j, "key", in.key);
    put(j, "label", in.label);
    put(j, "detail", in.detail);
    put(j, "failed", in.failed);
    put(j, "fraction", in.fraction);
    put(j, "median", in.median);
}

void from_json(const nlohmann::json &j, TodayReading::Group &out) {
    expectObject(j);
    // The rows are decoded element by element by GroupRow's from_json, so a bad row fails the
    // whole group.
    out = {required<Text>(j, "title"), required<std::vector<TodayReading::GroupRow>>(j, "rows")};
}

void to_json(nlohmann::json &j, const TodayReading::Group &in) {
    j = nlohmann::json::object();
    put(j, "title", in.title);
    put(j, "rows", in.rows);
}

void from_json(const nlohmann::json &j, TodayReading::Share &out) {
    expectObject(j);
    // percent and fraction are read independently; nothing here checks that one agrees with the
    // other.
    out = {required<Text>(j, "key"), required<Text>(j, "value"),
           required<std::int64_t>(j, "percent"), required<double>(j, "fraction")};
}

void to_json(nlohmann::json &j, const TodayReading::Share &in) {
    j = nlohmann::json::object();
    put(j, "key", in.key);
    put(j, "value", in.value);
    put(j, "percent", in.percent);
    put(j, "fraction", in.fraction);
}

void from_json(const nlohmann::json &j, TodayReading::Failure &out) {
    expectObject(j);
    // All four failure fields are required text, including the time in "at", which is kept as a
    // string rather than parsed.
    out = {required<Text>(j, "id"), required<Text>(j, "at"), required<Text>(j, "label"),
           required<Text>(j, "reason")};
}

void to_json(nlohmann::json &j, const TodayReading::Failure &in) {
    j = nlohmann::json::object();
    put(j, "id", in.id);
    put(j, "at", in.at);
    put(j, "label", in.label);
    put(j, "reason", in.reason);
}

void from_json(const nlohmann::json &j, TodayReading::Gap &out) {
    expectObject(j);
    out = {required<Text>(j, "key"), required<Text>(j, "text")};
}

void to_json(nlohmann::json &j, const TodayReading::Gap &in) {
    j = nlohmann::json::object();
    put(j, "key", in.key);
    put(j, "text", in.text);
}

void from_json(const nlohmann::json &j, TodayReading &out) {
    expectObject(j);
    // The eleven values must follow TodayReading's declaration order. busiest is the only one read
    // with optional; every list goes through required.
    out = {
        required<Text>(j, "window"),
        required<Text>(j, "headline"),
        required<std::vector<Text>>(j, "clauses"),
        required<std::vector<TodayReading::Measure>>(j, "measures"),
        required<std::vector<TodayReading::Hour>>(j, "hours"),
        optional<Text>(j, "busiest"),
        required<std::vector<TodayReading::Group>>(j, "groups"),
        required<std::vector<TodayReading::Share>>(j, "tokens"),
        required<Text>(j, "tokensNote"),
        required<std::vector<TodayReading::Failure>>(j, "failures"),
        required<std::vector<TodayReading::Gap>>(j, "notAvailable"),
    };
}

void to_json(nlohmann::json &j, const TodayReading &in) {
    j = nlohmann::json::object();
    // The keys are written in the same order the decoder reads them. For each record type, the key
    // set is the same in both directions.
    put(j, "window", in.window);
    put(j, "headline", in.headline);
    put(j, "clauses", in.clauses);
    put(j, "measures", in.measures);
    put(j, "hours", in.hours);
    put(j, "busiest", in.busiest);
    put(j, "groups", in.groups);
    put(j, "tokens", in.tokens);
    put(j, "tokensNote", in.tokensNote);
    put(j, "failures", in.failures);
    put(j, "notAvailable", in.notAvailable);
}

}  // namespace tarsel
