#pragma once
// Unicode lower-casing in the root locale, so no user locale changes a text.
#include <string>
#include <string_view>

namespace tarsel {

// Ill-formed UTF-8 is replaced, never thrown.
std::string unicodeLower(std::string_view utf8);

}  // namespace tarsel
