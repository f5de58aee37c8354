#pragma once
// An activity question: sent as query items, received inside answers, and the key
// by which the views keep their reading state.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/Json.hpp"

namespace tarsel {

// One "name=value" of a request URL, before percent-encoding.
struct QueryItem {
    std::string name;
    std::string value;
    bool operator==(const QueryItem &) const = default;
};

struct ReadingRequest {
    enum class Query { summary, availability, compare, breakdown };
    enum class Scope { today, last7d };

    Query query = Query::summary;
    Scope scope = Scope::today;
    std::optional<std::string> focus;
    std::optional<std::string> by;

    // A copy with another scope, everything else kept.
    ReadingRequest scoped(Scope other) const;
    // "TODAY" or "LAST 7D".
    std::string scopeWord() const;
    // The request's own heading, e.g. "BREAKDOWN · MODEL · API".
    std::string resolution() const;
    // "query", "scope", then "focus" and "by" when present.
    std::vector<QueryItem> queryItems() const;

    bool operator==(const ReadingRequest &) const = default;

    // Wire words: "summary" ... "breakdown", "today", "last-7d".
    static std::string_view word(Query query);
    static std::string_view word(Scope scope);
    static std::optional<Query> queryNamed(std::string_view word);
    static std::optional<Scope> scopeNamed(std::string_view word);
};

// Full Unicode upper-casing in the root locale, so no user locale changes it
// ("straße" -> "STRASSE"). Ill-formed UTF-8 is replaced, never thrown.
std::string unicodeUpper(std::string_view utf8);

void from_json(const nlohmann::json &j, ReadingRequest &out);
void to_json(nlohmann::json &j, const ReadingRequest &in);

}  // namespace tarsel

template <> struct std::hash<tarsel::ReadingRequest> {
    std::size_t operator()(const tarsel::ReadingRequest &request) const noexcept;
};
