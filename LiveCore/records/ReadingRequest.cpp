/*
 * Maps ReadingRequest's Query and Scope enums to their JSON words and back, and builds the
 * uppercase label that resolution shows. It also produces the query items for a request URL,
 * converts requests to and from JSON, and hashes them. word is the single source of truth:
 * queryNamed, scopeNamed, queryItems and to_json all go through it, so the words written always
 * parse back.
 */
#include "records/ReadingRequest.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tarsel {

using records::expectObject;
using records::optional;
using records::put;
using records::required;

namespace {

// A space, a middle dot (U+00B7) and a space, encoded as UTF-8.
constexpr std::string_view kSeparator = " \u00B7 ";

// Puts the separator only between parts; one part gives that part unchanged, and no parts give an
// empty string.
std::string joined(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &part : parts) {
        if (!out.empty()) out += kSeparator;
        out += part;
    }
    return out;
}

}  // namespace

// ICU's root locale applies no language-specific rules, so the result does not depend on the
// user's locale. Full case mapping can change the length, as "ß" becomes "SS".
std::string unicodeUpper(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toUpper(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string_view ReadingRequest::word(Query query) {
    switch (query) {
    case Query::summary: return "summary";
    case Query::availability: return "availability";
    case Query::compare: return "compare";
    case Query::breakdown: return "breakdown";
    }
    // Reached only for a value outside the enum's named cases, which falls back to the first word.
    return "summary";
}

std::string_view ReadingRequest::word(Scope scope) {
    switch (scope) {
    case Scope::today: return "today";
    case Scope::last7d: return "last-7d";
    }
    return "today";
}

// Exact, case-sensitive match against each word; "Summary" or "last7d" gives nullopt.
std::optional<ReadingRequest::Query> ReadingRequest::queryNamed(std::string_view word) {
    for (Query q : {Query::summary, Query::availability, Query::compare, Query::breakdown})
        if (ReadingRequest::word(q) == word) return q;
    return std::nullopt;
}

std::optional<ReadingRequest::Scope> ReadingRequest::scopeNamed(std::string_view word) {
    for (Scope s : {Scope::today, Scope::last7d})
        if (ReadingRequest::word(s) == word) return s;
    return std::nullopt;
}

// Returns a copy with only the scope replaced; query, focus and by are kept.
ReadingRequest ReadingRequest::scoped(Scope other) const {
    ReadingRequest copy = *this;
    copy.scope = other;
    return copy;
}

// An uppercase label for the scope, separate from the lowercase word sent to the Core.
std::string ReadingRequest::scopeWord() const {
    return scope == Scope::last7d ? "LAST 7D" : "TODAY";
}

// Examples: summary with focus "web" gives "SUMMARY · WEB". compare with last7d gives "COMPARISON
// · AGAINST PREVIOUS 7D". breakdown without by gives "BREAKDOWN · MODEL".
std::string ReadingRequest::resolution() const {
    switch (query) {
    case Query::summary:
    case Query::availability: {
        std::vector<std::string> parts{unicodeUpper(word(query))};
        if (focus) parts.push_back(unicodeUpper(*focus));
        return joined(parts);
    }
    case Query::compare: {
        std::string text = joined({"COMPARISON", "AGAINST PREVIOUS"});
        if (scope == Scope::last7d) text += " 7D";
        return text;
    }
    case Query::breakdown: {
        std::vector<std::string> parts{"BREAKDOWN", by ? unicodeUpper(*by) : std::string("MODEL")};
        if (focus) parts.push_back(unicodeUpper(*focus));
        return joined(parts);
    }
    }
    return {};
}

// query and scope always come first, in that order; focus and by follow only when present.
std::vector<QueryItem> ReadingRequest::queryItems() const {
    std::vector<QueryItem> items{{"query", std::string(word(query))},
                                 {"scope", std::string(word(scope))}};
    if (focus) items.push_back({"focus", *focus});
    if (by) items.push_back({"by", *by});
    return items;
}

void from_json(const nlohmann::json &j, ReadingRequest &out) {
    expectObject(j);
    auto queryWord = required<std::string>(j, "query");
    auto query = ReadingRequest::queryNamed(queryWord);
    // The error path is the key, so this reads as "query: unknown query ...", just like a type
    // error from required.
    if (!query) throw RecordDecodeError("query", "unknown query \"" + queryWord + "\"");
    auto scopeWord = required<std::string>(j, "scope");
    auto scope = ReadingRequest::scopeNamed(scopeWord);
    if (!scope) throw RecordDecodeError("scope", "unknown scope \"" + scopeWord + "\"");
    // focus and by are read after both words are checked, so an unknown query is reported first
    // even when other fields are malformed.
    out = {*query, *scope, optional<std::string>(j, "focus"), optional<std::string>(j, "by")};
}

// Enums are written as their words, the same ones queryNamed and scopeNamed accept.
void to_json(nlohmann::json &j, const ReadingRequest &in) {
    j = nlohmann::json::object();
    put(j, "query", std::string(ReadingRequest::word(in.query)));
    put(j, "scope", std::string(ReadingRequest::word(in.scope)));
    put(j, "focus", in.focus);
    put(j, "by", in.by);
}

}  // namespace tarsel

// Combines every field that operator== compares, so equal requests always hash equal, as hashed
// containers require.
std::size_t std::hash<tarsel::ReadingRequest>::operator()(
    const tarsel::ReadingRequest &request) const noexcept {
    auto mix = [](std::size_t seed, std::size_t value) {
        // A mixing step adds a constant and shifted copies of the seed, so field order matters:
        // swapping focus and by gives a different hash.
        return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    };
    // Absent and present-but-empty optionals must hash apart, so presence is mixed in.
    auto optionalHash = [](const std::optional<std::string> &text) -> std::size_t {
        // Absent gives 0, while present gives the text's hash times 31 plus 1. So an empty focus
        // differs from no focus, except by collision.
        return text ? std::hash<std::string>{}(*text) * 31 + 1 : 0;
    };
    std::size_t seed = static_cast<std::size_t>(request.query);
    seed = mix(seed, static_cast<std::size_t>(request.scope));
    seed = mix(seed, optionalHash(request.focus));
    seed = mix(seed, optionalHash(request.by));
    return seed;
}
