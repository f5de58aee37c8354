#pragma once
// The answer of "/api/log": one row per run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/Json.hpp"

namespace tarsel {

struct LogReading {
    struct Row {
        std::string id;
        double startedAt = 0;  // ms since 1970
        std::string label;
        std::int64_t depth = 0;  // 0 for a top-level run
        std::optional<std::string> context;
        std::optional<std::string> model;
        std::string status;
        bool stopped = false;
        double durationMs = 0;
        bool inferred = false;
        std::optional<double> tokens;
        std::optional<double> tools;
        double waitedMs = 0;
        std::optional<std::string> inField;  // the FIELD entity showing this run
        bool operator==(const Row &) const = default;
    };

    std::string window;
    double now = 0;  // the Core's clock, in the unit of startedAt
    std::vector<Row> rows;

    bool operator==(const LogReading &) const = default;
};

void from_json(const nlohmann::json &j, LogReading::Row &out);
void to_json(nlohmann::json &j, const LogReading::Row &in);
void from_json(const nlohmann::json &j, LogReading &out);
void to_json(nlohmann::json &j, const LogReading &in);

}  // namespace tarsel
