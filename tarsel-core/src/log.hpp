#pragma once
// Diagnostics: one time-stamped line on standard error each, which the app appends
// to the log it shares with the Core. Never pass prompt text, file contents or
// secrets here.
#include <string_view>

namespace tarsel::core {

void diag(std::string_view text);

}  // namespace tarsel::core
