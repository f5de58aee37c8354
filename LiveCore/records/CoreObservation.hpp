#pragma once
// What the Core currently sees of its sources, its process sampler and its store.
// It travels inside the health answer and inside every landscape envelope; the feed
// also builds one itself when the store refuses writes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/Json.hpp"

namespace tarsel {

struct CoreObservation {
    // A fault that stops observing from being saved: the store is lost for now.
    struct Fault {
        std::string message;  // a sentence without final stop
        std::string remedy;   // a full sentence
        bool operator==(const Fault &) const = default;
    };

    struct Store {
        bool ok = false;
        std::optional<std::string> remedy;
        bool operator==(const Store &) const = default;
    };

    // The process-table sampler.
    struct OS {
        bool running = false;
        std::optional<std::string> lastError;
        std::optional<double> lastSampleAt;  // ms since 1970
        bool operator==(const OS &) const = default;
    };

    struct Failing {
        std::optional<double> since;  // ms since 1970
        std::int64_t rounds = 0;      // consecutive failed collection rounds
        bool operator==(const Failing &) const = default;
    };

    struct Sources {
        std::int64_t total = 0;
        std::int64_t reported = 0;
        bool operator==(const Sources &) const = default;
    };

    bool ok = false;
    std::optional<Fault> fault;
    std::vector<std::string> failingSources;      // in the Core's order
    std::map<std::string, std::string> errors;    // source id -> last error
    Store store;
    OS os;
    std::optional<Sources> sources;
    std::optional<std::map<std::string, Failing>> failing;

    bool operator==(const CoreObservation &) const = default;
};

void from_json(const nlohmann::json &j, CoreObservation::Fault &out);
void to_json(nlohmann::json &j, const CoreObservation::Fault &in);
void from_json(const nlohmann::json &j, CoreObservation::Store &out);
void to_json(nlohmann::json &j, const CoreObservation::Store &in);
void from_json(const nlohmann::json &j, CoreObservation::OS &out);
void to_json(nlohmann::json &j, const CoreObservation::OS &in);
void from_json(const nlohmann::json &j, CoreObservation::Failing &out);
void to_json(nlohmann::json &j, const CoreObservation::Failing &in);
void from_json(const nlohmann::json &j, CoreObservation::Sources &out);
void to_json(nlohmann::json &j, const CoreObservation::Sources &in);
void from_json(const nlohmann::json &j, CoreObservation &out);
void to_json(nlohmann::json &j, const CoreObservation &in);

}  // namespace tarsel
