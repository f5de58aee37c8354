/*
 * Plain value records for the day-so-far answer, nested the way its JSON is. A reading holds
 * measures, hourly rows, titled groups of rows with optional medians, token shares, failures and
 * gaps. Every struct has a defaulted ==, so two readings are equal only when each nested list
 * matches element by element, in order. The free from_json/to_json functions declared at the end
 * sit in the records' namespace, so nlohmann::json finds them by argument-dependent lookup for
 * get<TodayReading>() and for assignment to json.
 */
#pragma once
// The answer of "/api/today": the day so far.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/Json.hpp"

namespace tarsel {

struct TodayReading {
    struct Measure {
        std::string key;
        // The value is already text, not a number, so it is shown as received.
        std::string value;
        std::optional<std::string> note;
        bool inferred = false;  // inferred rather than observed
        std::optional<std::string> assumption;
        std::optional<std::string> tone;
        bool operator==(const Measure &) const = default;
    };

    struct Hour {
        std::int64_t hour = 0;
        // A double, unlike the three integer counts beside it.
        double computeMs = 0;
        std::int64_t runs = 0;
        std::int64_t peak = 0;
        bool operator==(const Hour &) const = default;
    };

    struct Median {
        std::string text;
        std::string title;
        bool absent = false;
        bool operator==(const Median &) const = default;
    };

    struct GroupRow {
        std::string key;
        std::string label;
        std::string detail;
        std::int64_t failed = 0;
        double fraction = 0;
        // Empty when the JSON has no median for the row.
        std::optional<Median> median;
        bool operator==(const GroupRow &) const = default;
    };

    struct Group {
        std::string title;
        std::vector<GroupRow> rows;
        bool operator==(const Group &) const = default;
    };

    struct Share {
        std::string key;
        std::string value;
        // Stored next to fraction with no link between them enforced here.
        std::int64_t percent = 0;
        double fraction = 0;
        bool operator==(const Share &) const = default;
    };

    struct Failure {
        std::string id;
        std::string at;
        std::string label;
        std::string reason;
        bool operator==(const Failure &) const = default;
    };

    struct Gap {
        std::string key;
        std::string text;
        bool operator==(const Gap &) const = default;
    };

    std::string window;
    std::string headline;
    std::vector<std::string> clauses;
    std::vector<Measure> measures;
    std::vector<Hour> hours;
    // The only optional field of the top-level reading.
    std::optional<std::string> busiest;
    std::vector<Group> groups;
    std::vector<Share> tokens;
    std::string tokensNote;
    std::vector<Failure> failures;
    std::vector<Gap> notAvailable;

    bool operator==(const TodayReading &) const = default;
};

void from_json(const nlohmann::json &j, TodayReading::Measure &out);
void to_json(nlohmann::json &j, const TodayReading::Measure &in);
void from_json(const nlohmann::json &j, TodayReading::Hour &out);
void to_json(nlohmann::json &j, const TodayReading::Hour &in);
void from_json(const nlohmann::json &j, TodayReading::Median &out);
void to_json(nlohmann::json &j, const TodayReading::Median &in);
void from_json(const nlohmann::json &j, TodayReading::GroupRow &out);
void to_json(nlohmann::json &j, const TodayReading::GroupRow &in);
void from_json(const nlohmann::json &j, TodayReading::Group &out);
void to_json(nlohmann::json &j, const TodayReading::Group &in);
void from_json(const nlohmann::json &j, TodayReading::Share &out);
void to_json(nlohmann::json &j, const TodayReading::Share &in);
void from_json(const nlohmann::json &j, TodayReading::Failure &out);
void to_json(nlohmann::json &j, const TodayReading::Failure &in);
void from_json(const nlohmann::json &j, TodayReading::Gap &out);
void to_json(nlohmann::json &j, const TodayReading::Gap &in);
void from_json(const nlohmann::json &j, TodayReading &out);
void to_json(nlohmann::json &j, const TodayReading &in);

}  // namespace tarsel
