#pragma once
// The Core's account of its own observing: each source's presence and failures, the
// process sampler's state and a store fault. It yields the observation record of the
// health answer and landscape envelope, and the sources list. Thread-safe: collects
// write it while health requests read it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/CoreObservation.hpp"
#include "records/SourceEntry.hpp"

namespace tarsel::core {

class Observer {
public:
    // Sources in the order they are reported; "processes" is the process sampler.
    explicit Observer(std::vector<std::pair<std::string, std::string>> sourcesWithOrigin);

    // A source finished one read: `error` set means it failed this round.
    void sourceRead(const std::string &id, bool installed, bool hasData, const std::optional<std::string> &error,
                    std::int64_t now);
    void processSample(const std::optional<std::string> &error, std::int64_t at);
    void setFault(std::optional<CoreObservation::Fault> fault);
    bool hasFault() const;

    CoreObservation observation() const;
    std::vector<SourceEntry> sources() const;

private:
    struct Status {
        std::string id, origin;
        bool installed = false, hasData = false, reported = false;
        std::int64_t failures = 0;
        std::optional<std::string> error;
        std::optional<std::int64_t> lastSuccessAt, failingSince;
    };
    Status *find(const std::string &id);

    mutable std::mutex mutex_;
    std::vector<Status> sources_;
    bool samplerRunning_ = false;
    std::optional<std::int64_t> lastSampleAt_;
    std::optional<CoreObservation::Fault> fault_;
};

}  // namespace tarsel::core
