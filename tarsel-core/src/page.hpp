#pragma once
// The small read-only HTML page at "/" ("Open in Browser"): what this Core observes.
#include <string>
#include <vector>

#include "model.hpp"
#include "records/SourceEntry.hpp"

namespace tarsel::core {

std::string renderPage(const Model &model, const std::vector<SourceEntry> &sources, const std::string &storePath);
std::string htmlEscape(const std::string &text);

}  // namespace tarsel::core
