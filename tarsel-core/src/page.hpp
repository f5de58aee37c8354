#pragma once
// The read-only HTML pages for a browser ("Open in Browser"): "/" is the day at a glance
// (TODAY's headline and measures, the hours, the failures, the LOG), "/reading" one
// activity reading with its evidence as links. Self-contained, every text escaped.
#include <string>
#include <vector>

#include "model.hpp"
#include "records/ActivityReading.hpp"
#include "records/SourceEntry.hpp"
#include "records/TodayReading.hpp"

namespace tarsel::core {

std::string renderPage(const Model &model, const TodayReading &today, const std::vector<SourceEntry> &sources,
                       const std::string &storePath);
std::string renderReadingPage(const ActivityReading &reading);
std::string htmlEscape(const std::string &text);

}  // namespace tarsel::core
