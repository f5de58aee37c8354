#pragma once
// The answer of "/api/inspect": the inspector's explanation of one entity. The app
// also builds these itself for its own panels.
#include <optional>
#include <string>
#include <vector>

#include "records/Json.hpp"

namespace tarsel {

struct Inspection {
    struct State {
        std::string text;
        std::optional<std::string> status;
        bool operator==(const State &) const = default;
    };

    struct Row {
        std::string key;
        std::string value;
        std::optional<std::string> tone;
        std::optional<std::string> note;
        bool operator==(const Row &) const = default;
    };

    struct Group {
        std::string title;
        bool metadata = false;
        std::vector<Row> rows;
        bool operator==(const Group &) const = default;
    };

    std::string id;
    std::string eyebrow;
    std::string title;
    State state;
    std::vector<Group> groups;
    std::optional<std::string> failure;
    std::optional<std::string> reveal;  // a path the user may reveal in the file browser

    bool operator==(const Inspection &) const = default;
};

void from_json(const nlohmann::json &j, Inspection::State &out);
void to_json(nlohmann::json &j, const Inspection::State &in);
void from_json(const nlohmann::json &j, Inspection::Row &out);
void to_json(nlohmann::json &j, const Inspection::Row &in);
void from_json(const nlohmann::json &j, Inspection::Group &out);
void to_json(nlohmann::json &j, const Inspection::Group &in);
void from_json(const nlohmann::json &j, Inspection &out);
void to_json(nlohmann::json &j, const Inspection &in);

}  // namespace tarsel
