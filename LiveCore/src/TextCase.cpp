/*
 * Lower-cases UTF-8 text with ICU in the root locale and returns it as UTF-8.
 */
#include "TextCase.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tarsel {

std::string unicodeLower(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace tarsel
