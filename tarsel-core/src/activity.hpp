#pragma once
// Activity readings: answers to one ReadingRequest over today (the window TODAY shows)
// or the last seven days, drawn from the live Model and a Model of the past days.
// Also the request's forms on the wire and on the command line, the waiting measure
// shared with TODAY, and the plain-text forms the command line prints.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model.hpp"
#include "records/ActivityReading.hpp"
#include "records/LogReading.hpp"
#include "records/SourceEntry.hpp"
#include "records/TodayReading.hpp"
#include "store.hpp"

namespace tarsel::core {

struct ActivityInput {
    std::shared_ptr<const Model> live;     // the last collect's Model
    std::shared_ptr<const Model> history;  // runs started in the last fourteen days before today; may be null
    std::int64_t now = 0;
    std::optional<Store::Coverage> coverage;  // how far back the store's collects reach
    bool backfilling = false;                 // older logs are being read meanwhile
    std::vector<SourceEntry> sources;
    // The terminal command prints the same reading from the Core of this store.
    std::string storePath;
    bool defaultStore = true;
};

// How many days the readings reach back (today included), and so the backfill.
constexpr int kHistoryDays = 14;

// The request of "/api/activity" from its query items (decoded, in order). Nothing, with
// `error` set, when malformed: an unknown or missing query or scope, an unknown key or
// `by`, a key given twice or with an empty name or value, a view other than "live".
std::optional<ReadingRequest> parseActivityQuery(const std::vector<std::pair<std::string, std::string>> &items,
                                                 std::string &error);

// "QUERY/SCOPE/FOCUS/BY" of the command line: empty parts allowed; a focus holding "/"
// is followed by a "/" of its own, so the last "/" always starts `by`.
std::optional<ReadingRequest> parseReadingPath(const std::string &text, std::string &error);
std::string readingPath(const ReadingRequest &request);
// The argument as a POSIX shell reads it back unchanged.
std::string shellQuote(const std::string &text);

ActivityReading activityReading(const ActivityInput &in, const ReadingRequest &request);

// When the run waited on the user, as the Model judged its wait; nothing for no wait.
std::optional<std::pair<std::int64_t, std::int64_t>> waitInterval(const Run &run);
// Wall-clock time in [from, to) covered by at least one of the spans (never more than
// to - from, however many overlap).
std::int64_t unionLength(std::vector<std::pair<std::int64_t, std::int64_t>> spans, std::int64_t from,
                         std::int64_t to);

// What the command line prints for TODAY and the LOG.
std::string todayText(const TodayReading &today);
std::string logText(const LogReading &log);

// "1,234,567".
std::string groupedCount(std::int64_t n);

}  // namespace tarsel::core
