/*
 * Holds one activity reading as plain value structs, with nested rows, periods and evidence. Every
 * level has defaulted equality, so two readings compare member by member all the way down.
 */
#pragma once
// The answer of "/api/activity": a reading that answers one ReadingRequest.
#include <optional>
#include <string>
#include <vector>

#include "records/Json.hpp"
#include "records/ReadingRequest.hpp"

namespace tarsel {

struct ActivityReading {
    struct Row {
        std::string k;
        std::string v;
        // Compares k, then v.
        bool operator==(const Row &) const = default;
    };

    struct Period {
        std::string k;
        std::string w;
        std::string s;
        bool operator==(const Period &) const = default;
    };

    struct Evidence {
        std::string k;
        std::optional<std::string> t;
        std::string v;
        std::string e;
        std::optional<ReadingRequest> focus;  // what to ask when the user follows it
        bool operator==(const Evidence &) const = default;
    };

    ReadingRequest request;  // as the Core understood it
    std::string title;
    std::string resolution;
    std::optional<std::string> window;
    // Optional, so a missing list is kept apart from an empty one.
    std::optional<std::vector<Period>> periods;
    std::optional<std::string> qualification;
    // Defaults to false, but the reader requires the key.
    bool partial = false;
    std::optional<std::string> verdict;
    std::optional<std::string> finding;
    // Required when read, unlike periods; it may still be empty.
    std::vector<Row> reasons;
    std::vector<Row> observation;
    std::optional<std::string> evidenceCaption;
    std::vector<Evidence> evidence;
    std::string command;
    std::string text;

    // Usable only while ReadingRequest supports ==.
    bool operator==(const ActivityReading &) const = default;
};

// Declared in this namespace next to the types, so nlohmann finds them by argument-dependent
// lookup.
void from_json(const nlohmann::json &j, ActivityReading::Row &out);
void to_json(nlohmann::json &j, const ActivityReading::Row &in);
void from_json(const nlohmann::json &j, ActivityReading::Period &out);
void to_json(nlohmann::json &j, const ActivityReading::Period &in);
void from_json(const nlohmann::json &j, ActivityReading::Evidence &out);
void to_json(nlohmann::json &j, const ActivityReading::Evidence &in);
void from_json(const nlohmann::json &j, ActivityReading &out);
void to_json(nlohmann::json &j, const ActivityReading &in);

}  // namespace tarsel
