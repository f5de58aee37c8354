// Decoding and encoding of the Core's records, from hand-written bodies.
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "records/Records.hpp"

namespace tarsel {
namespace {

using nlohmann::json;

// A null value in an Edit means "erase this key" instead of "set it".
constexpr const char *REMOVE = nullptr;

// One change to a base document: set the value at a JSON pointer (given as JSON
// text), or remove the key when the value is REMOVE.
struct Edit {
    // A JSON pointer such as "/health/fault/remedy" or "/sources/0/id", naming the member to set
    // or erase.
    const char *pointer;
    // JSON text that is parsed before insertion, so a string needs its own quotes: "\"42\"" sets
    // the string 42, while "42" sets a number.
    const char *value;
};

// One decode case: edits are applied in order to a fresh copy of the base document, and decodes
// states whether decoding must succeed or must throw RecordDecodeError.
struct Case {
    std::string name;
    std::vector<Edit> edits;
    bool decodes;
};

// Parses the base anew for every case, so no edit leaks into the next case. A removal erases the
// pointer's last token from its parent object; for "/sources/0/id" that is key "id" of
// "/sources/0".
json edited(const char *base, const std::vector<Edit> &edits) {
    json doc = json::parse(base);
    for (const auto &edit : edits) {
        json::json_pointer at(edit.pointer);
        if (edit.value)
            doc[at] = json::parse(edit.value);
        else
            doc[at.parent_pointer()].erase(at.back());
    }
    return doc;
}

// The case name goes into SCOPED_TRACE, so a failing expectation names the case instead of just
// the loop.
template <class T> void runCases(const char *base, const std::vector<Case> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        json doc = edited(base, c.edits);
        if (c.decodes)
            EXPECT_NO_THROW(decodeValue<T>(doc));
        else
            EXPECT_THROW(decodeValue<T>(doc), RecordDecodeError);
    }
}

// Encodes the record and decodes the text back. Equality fails if the encoder drops or renames a
// field, or if the decoder misreads what the encoder wrote.
template <class T> void expectRoundTrip(const T &record) {
    EXPECT_EQ(decodeBody<T>(encodeBody(record)), record);
}

// Returns the decode error message, or "(decoded)" when decoding succeeds. An unexpected success
// then shows up as a plain string mismatch.
template <class T> std::string decodeError(const json &doc) {
    try {
        decodeValue<T>(doc);
    } catch (const RecordDecodeError &e) {
        return e.what();
    }
    return "(decoded)";
}

// ---------------------------------------------------------------- CoreHealth

constexpr const char *kHealth = R"({
  "pid": 4242,
  "version": "0.9.1",
  "contract": {"tarsel.landscape": 1, "tarsel.display": 2},
  "store": "/home/ada/.tarsel/events.db",
  "unknown": {"ignored": true},
  "health": {
    "ok": false,
    "fault": {"message": "the disk is full", "remedy": "Free some space."},
    "failingSources": ["codex", "claude"],
    "errors": {"codex": "no such file", "claude": "permission denied"},
    "store": {"ok": true, "remedy": "nothing is lost"},
    "os": {"running": true, "lastError": "ps failed", "lastSampleAt": 1765540000000.5},
    "sources": {"total": 4, "reported": 3},
    "failing": {"codex": {"since": 1765539000000, "rounds": 3}, "claude": {"rounds": 1}}
  }
})";

// Mirrors the "health" object of kHealth field by field. Codex's integer "since" is expected as a
// double, and Claude has no "since", so it becomes nullopt.
CoreObservation fullObservation() {
    return CoreObservation{
        false,
        CoreObservation::Fault{"the disk is full", "Free some space."},
        {"codex", "claude"},
        {{"codex", "no such file"}, {"claude", "permission denied"}},
        CoreObservation::Store{true, "nothing is lost"},
        CoreObservation::OS{true, "ps failed", 1765540000000.5},
        CoreObservation::Sources{4, 3},
        std::map<std::string, CoreObservation::Failing>{
            {"codex", {1765539000000.0, 3}}, {"claude", {std::nullopt, 1}}},
    };
}

// kHealth also has a top-level "unknown" object. Equality with expected shows unknown keys are
// skipped, not rejected.
TEST(CoreHealthRecord, DecodesEveryFieldInPlace) {
    CoreHealth expected{4242, "0.9.1", {{"tarsel.landscape", 1}, {"tarsel.display", 2}},
                        "/home/ada/.tarsel/events.db", fullObservation()};
    EXPECT_EQ(decodeBody<CoreHealth>(kHealth), expected);
}

// pid must be an integer that fits 32 bits signed: both limits decode, one past either limit
// fails, and so do fractions, text, and a value past 64 bits. Store is the only optional top-level
// field: absent and null both decode.
TEST(CoreHealthRecord, RequiredOptionalAndTypes) {
    runCases<CoreHealth>(kHealth, {
        {"no store", {{"/store", REMOVE}}, true},
        {"null store", {{"/store", "null"}}, true},
        {"no pid", {{"/pid", REMOVE}}, false},
        {"null pid", {{"/pid", "null"}}, false},
        {"no version", {{"/version", REMOVE}}, false},
        {"no contract", {{"/contract", REMOVE}}, false},
        {"no health", {{"/health", REMOVE}}, false},
        {"pid at int32 max", {{"/pid", "2147483647"}}, true},
        {"pid at int32 min", {{"/pid", "-2147483648"}}, true},
        {"pid above int32", {{"/pid", "2147483648"}}, false},
        {"pid below int32", {{"/pid", "-2147483649"}}, false},
        {"pid far above int64", {{"/pid", "18446744073709551615"}}, false},
        {"pid with a fraction", {{"/pid", "12.5"}}, false},
        {"pid as text", {{"/pid", "\"42\""}}, false},
        {"version as number", {{"/version", "3"}}, false},
        {"empty contract", {{"/contract", "{}"}}, true},
        {"contract version not integral", {{"/contract", R"({"tarsel.landscape": 1.5})"}}, false},
        {"contract version as text", {{"/contract", R"({"tarsel.landscape": "1"})"}}, false},
        {"contract as array", {{"/contract", "[]"}}, false},
        {"health as array", {{"/health", "[]"}}, false},
    });
}

// Paths join object keys with "." and array indices with "[i]". The message also names the JSON
// kind that was found and, for integers, the value.
TEST(CoreHealthRecord, ErrorsNameThePathOfTheField) {
    EXPECT_EQ(decodeError<CoreHealth>(edited(kHealth, {{"/pid", "2147483648"}})),
              "pid: expected a 32-bit integer, got the integer 2147483648");
    EXPECT_EQ(decodeError<CoreHealth>(edited(kHealth, {{"/health/fault/remedy", REMOVE}})),
              "health.fault.remedy: is missing");
    EXPECT_EQ(decodeError<CoreHealth>(edited(kHealth, {{"/health/failingSources/1", "7"}})),
              "health.failingSources[1]: expected a string, got the integer 7");
    // An error at the document root carries no path prefix, only the message.
    EXPECT_EQ(decodeError<CoreHealth>(json::array()), "expected an object, got an array");
}

// ----------------------------------------------------------- CoreObservation

constexpr const char *kObservation = R"({
  "ok": true,
  "failingSources": ["a", "b"],
  "errors": {"a": "x", "b": "y"},
  "store": {"ok": true},
  "os": {"running": false}
})";

// The base already lacks fault, sources and failing, so the "minimal" case checks that all three
// are optional. lastSampleAt and failing.since accept integers where doubles are stored, while
// rounds must be integral.
TEST(CoreObservationRecord, RequiredOptionalAndTypes) {
    runCases<CoreObservation>(kObservation, {
        {"minimal", {}, true},
        {"null fault", {{"/fault", "null"}}, true},
        {"fault without remedy", {{"/fault", R"({"message": "m"})"}}, false},
        {"fault without message", {{"/fault", R"({"remedy": "r"})"}}, false},
        {"no failingSources", {{"/failingSources", REMOVE}}, false},
        {"empty failingSources", {{"/failingSources", "[]"}}, true},
        {"no errors", {{"/errors", REMOVE}}, false},
        {"empty errors", {{"/errors", "{}"}}, true},
        {"error not text", {{"/errors", R"({"a": 1})"}}, false},
        {"no store", {{"/store", REMOVE}}, false},
        {"store without ok", {{"/store", R"({"remedy": "r"})"}}, false},
        {"store remedy null", {{"/store/remedy", "null"}}, true},
        {"no os", {{"/os", REMOVE}}, false},
        {"os without running", {{"/os", R"({"lastError": "e"})"}}, false},
        {"lastSampleAt integer", {{"/os/lastSampleAt", "1765540000000"}}, true},
        {"lastSampleAt text", {{"/os/lastSampleAt", "\"now\""}}, false},
        {"ok as number", {{"/ok", "1"}}, false},
        {"sources null", {{"/sources", "null"}}, true},
        {"sources without reported", {{"/sources", R"({"total": 1})"}}, false},
        {"failing null", {{"/failing", "null"}}, true},
        {"failing since integer", {{"/failing", R"({"a": {"since": 5, "rounds": 2}})"}}, true},
        {"failing without rounds", {{"/failing", R"({"a": {"since": 5}})"}}, false},
        {"failing rounds fractional", {{"/failing", R"({"a": {"rounds": 2.5}})"}}, false},
        {"failing as array", {{"/failing", "[]"}}, false},
    });
}

// Map fields compare without regard to key order, but arrays compare in order. Swapping the keys
// of "errors" keeps the records equal, while swapping the "failingSources" entries does not.
TEST(CoreObservationRecord, MapsCompareUnorderedArraysInOrder) {
    auto first = decodeBody<CoreObservation>(kObservation);
    auto swappedErrors = decodeValue<CoreObservation>(
        edited(kObservation, {{"/errors", R"({"b": "y", "a": "x"})"}}));
    auto swappedFailing = decodeValue<CoreObservation>(
        edited(kObservation, {{"/failingSources", R"(["b", "a"])"}}));
    EXPECT_EQ(first, swappedErrors);
    EXPECT_NE(first, swappedFailing);

    // An absent fault and a null fault decode to the same empty optional.
    auto absentFault = decodeBody<CoreObservation>(kObservation);
    auto nullFault = decodeValue<CoreObservation>(edited(kObservation, {{"/fault", "null"}}));
    EXPECT_EQ(absentFault, nullFault);
    EXPECT_FALSE(nullFault.fault.has_value());
}

// Round trips a negative pid with no store. Then checks that a record with every optional empty
// encodes with those keys left out entirely, not written as null.
TEST(CoreObservationRecord, RoundTripLeavesAbsentOptionalsOut) {
    expectRoundTrip(CoreHealth{-7, "1.0", {{"tarsel.landscape", 1}}, std::nullopt, fullObservation()});
    // The fields, in order: ok, fault, failingSources, errors, store{ok, remedy}, os{running,
    // lastError, lastSampleAt}, sources, failing.
    CoreObservation bare{true, std::nullopt, {}, {}, {false, std::nullopt},
                         {false, std::nullopt, std::nullopt}, std::nullopt, std::nullopt};
    expectRoundTrip(bare);
    json encoded = json::parse(encodeBody(bare));
    EXPECT_EQ(encoded, json::parse(R"({"ok": true, "failingSources": [], "errors": {},
                                       "store": {"ok": false}, "os": {"running": false}})"));
}

// --------------------------------------------------------------- SourceEntry

constexpr const char *kSources = R"({"sources": [
  {"id": "codex", "presence": "observing", "origin": "~/.codex", "error": "stale",
   "consecutiveFailures": 2, "lastSuccessAt": 1765540000000, "extra": 1},
  {"id": "gemini", "presence": "installed-no-data", "consecutiveFailures": 0}
]})";

// The first entry's "extra" key is ignored, and its integer lastSuccessAt is expected as a double.
// The second entry leaves out every optional field.
TEST(SourceEntryRecord, DecodesTheSourcesBody) {
    auto body = decodeBody<SourcesBody>(kSources);
    std::vector<SourceEntry> expected{
        {"codex", "observing", "~/.codex", "stale", 2, 1765540000000.0},
        {"gemini", "installed-no-data", std::nullopt, std::nullopt, 0, std::nullopt},
    };
    EXPECT_EQ(body.sources, expected);
    expectRoundTrip(body);
}

// id, presence and consecutiveFailures are required, and consecutiveFailures must be integral.
// origin, error and lastSuccessAt may be null but must have the right type when present.
TEST(SourceEntryRecord, RequiredOptionalAndTypes) {
    runCases<SourcesBody>(kSources, {
        {"no sources key", {{"/sources", REMOVE}}, false},
        {"empty sources", {{"/sources", "[]"}}, true},
        {"no id", {{"/sources/0/id", REMOVE}}, false},
        {"no presence", {{"/sources/1/presence", REMOVE}}, false},
        {"no consecutiveFailures", {{"/sources/1/consecutiveFailures", REMOVE}}, false},
        {"consecutiveFailures fractional", {{"/sources/1/consecutiveFailures", "0.5"}}, false},
        {"origin null", {{"/sources/0/origin", "null"}}, true},
        {"error as number", {{"/sources/0/error", "4"}}, false},
        {"lastSuccessAt null", {{"/sources/0/lastSuccessAt", "null"}}, true},
        {"lastSuccessAt as text", {{"/sources/0/lastSuccessAt", "\"yesterday\""}}, false},
        {"entry not an object", {{"/sources/1", "\"gemini\""}}, false},
    });
}

// The refusal's error may be absent or null with the same result, but when present it must be
// text.
TEST(RefusalBodyRecord, ErrorIsOptional) {
    EXPECT_EQ(decodeBody<RefusalBody>(R"({"error": "disk full"})").error, "disk full");
    EXPECT_FALSE(decodeBody<RefusalBody>(R"({"error": null})").error);
    EXPECT_FALSE(decodeBody<RefusalBody>("{}").error);
    EXPECT_THROW(decodeBody<RefusalBody>(R"({"error": 5})"), RecordDecodeError);
}

// ---------------------------------------------------------------- Inspection

constexpr const char *kInspection = R"({
  "id": "run:42", "eyebrow": "RUN", "title": "refactor parser",
  "state": {"text": "running for 4 min", "status": "running"},
  "groups": [
    {"title": "Run", "metadata": false, "rows": [
      {"key": "model", "value": "opus", "tone": "accent", "note": "fast"},
      {"key": "tokens", "value": "12k"}]},
    {"title": "Meta", "metadata": true, "rows": []}
  ],
  "failure": "exit 1",
  "reveal": "/home/ada/project"
})";

// The second row leaves out tone and note, and the "Meta" group has an empty row list. Both must
// still decode and survive a round trip.
TEST(InspectionRecord, DecodesEveryFieldInPlace) {
    Inspection expected{
        "run:42",
        "RUN",
        "refactor parser",
        {"running for 4 min", "running"},
        {{"Run", false, {{"model", "opus", "accent", "fast"}, {"tokens", "12k", std::nullopt, std::nullopt}}},
         {"Meta", true, {}}},
        "exit 1",
        "/home/ada/project",
    };
    auto decoded = decodeBody<Inspection>(kInspection);
    EXPECT_EQ(decoded, expected);
    expectRoundTrip(decoded);
}

// The first case removes failure and nulls reveal together, showing both are optional in either
// form. Every group needs metadata as a boolean and a rows array.
TEST(InspectionRecord, RequiredOptionalAndTypes) {
    runCases<Inspection>(kInspection, {
        {"no failure or reveal", {{"/failure", REMOVE}, {"/reveal", "null"}}, true},
        {"no id", {{"/id", REMOVE}}, false},
        {"no eyebrow", {{"/eyebrow", REMOVE}}, false},
        {"no title", {{"/title", REMOVE}}, false},
        {"no state", {{"/state", REMOVE}}, false},
        {"state without text", {{"/state/text", REMOVE}}, false},
        {"state status null", {{"/state/status", "null"}}, true},
        {"no groups", {{"/groups", REMOVE}}, false},
        {"group without metadata", {{"/groups/1/metadata", REMOVE}}, false},
        {"group metadata as text", {{"/groups/1/metadata", "\"yes\""}}, false},
        {"group without rows", {{"/groups/1/rows", REMOVE}}, false},
        {"row without value", {{"/groups/0/rows/1/value", REMOVE}}, false},
        {"row tone as number", {{"/groups/0/rows/0/tone", "1"}}, false},
    });
}

// Null tone and null note decode to the same empty optionals as absent ones, so the two rows
// compare equal.
TEST(InspectionRecord, NullToneAndNoteEqualAbsentOnes) {
    auto withNulls = decodeBody<Inspection::Row>(R"({"key": "k", "value": "v", "tone": null, "note": null})");
    auto without = decodeBody<Inspection::Row>(R"({"key": "k", "value": "v"})");
    EXPECT_EQ(withNulls, without);
    EXPECT_EQ(without, (Inspection::Row{"k", "v", std::nullopt, std::nullopt}));
}

// ------------------------------------------------------------ ReadingRequest

TEST(ReadingRequestRecord, DecodesOnlyKnownWords) {
    using Q = ReadingRequest::Query;
    using S = ReadingRequest::Scope;
    // An expected value of nullopt means the body must be rejected with RecordDecodeError.
    struct Row {
        const char *body;
        std::optional<ReadingRequest> expected;
    };
    // Only the exact lower-case words decode. "last7d" without the hyphen and "Summary"
    // capitalised are rejected. Query and scope are both required, focus must be text, and "by":
    // null is the same as an absent by.
    std::vector<Row> rows{
        {R"({"query": "summary", "scope": "today"})", ReadingRequest{Q::summary, S::today}},
        {R"({"query": "availability", "scope": "last-7d", "focus": "api", "by": null})",
         ReadingRequest{Q::availability, S::last7d, "api"}},
        {R"({"query": "breakdown", "scope": "today", "by": "model"})",
         ReadingRequest{Q::breakdown, S::today, std::nullopt, "model"}},
        {R"({"query": "compare", "scope": "last-7d"})", ReadingRequest{Q::compare, S::last7d}},
        {R"({"query": "compare", "scope": "last7d"})", std::nullopt},
        {R"({"query": "Summary", "scope": "today"})", std::nullopt},
        {R"({"query": "summary"})", std::nullopt},
        {R"({"scope": "today"})", std::nullopt},
        {R"({"query": "summary", "scope": "today", "focus": 3})", std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.body);
        if (row.expected)
            EXPECT_EQ(decodeBody<ReadingRequest>(row.body), *row.expected);
        else
            EXPECT_THROW(decodeBody<ReadingRequest>(row.body), RecordDecodeError);
    }
}

// Worked cases: compare reads "COMPARISON · AGAINST PREVIOUS", with " 7D" added only for last7d,
// and it ignores focus. Breakdown adds its "by" (MODEL when absent) and then the focus. Summary
// and availability add only the focus. Upper-casing follows Unicode: "straße" gives "STRASSE" and
// the "ﬁ" ligature gives "FI".
TEST(ReadingRequestRecord, Resolution) {
    using Q = ReadingRequest::Query;
    using S = ReadingRequest::Scope;
    struct Row {
        ReadingRequest request;
        std::string resolution;
    };
    std::vector<Row> rows{
        {{Q::compare, S::last7d}, "COMPARISON · AGAINST PREVIOUS 7D"},
        {{Q::compare, S::today, "ignored"}, "COMPARISON · AGAINST PREVIOUS"},
        {{Q::breakdown, S::today, "api"}, "BREAKDOWN · MODEL · API"},
        {{Q::breakdown, S::today, std::nullopt, "tool"}, "BREAKDOWN · TOOL"},
        {{Q::breakdown, S::last7d, "x", "project"}, "BREAKDOWN · PROJECT · X"},
        {{Q::summary, S::today}, "SUMMARY"},
        {{Q::summary, S::today, "straße"}, "SUMMARY · STRASSE"},
        {{Q::availability, S::last7d, "ﬁle"}, "AVAILABILITY · FILE"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.resolution);
        EXPECT_EQ(row.request.resolution(), row.resolution);
    }
}

// Sets the default locale to Turkish, where "i" would upper-case to a dotted capital. The result
// must stay "ISTANBUL", showing unicodeUpper does not use the default locale. The previous locale
// is restored before asserting, so a failure cannot affect later tests.
TEST(ReadingRequestRecord, UpperCasingIgnoresTheDefaultLocale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale previous = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    std::string upper = unicodeUpper("istanbul");
    icu::Locale::setDefault(previous, status);
    EXPECT_EQ(upper, "ISTANBUL");
    // The literal is split after "\xff\xfe" so the hex escape cannot absorb the "a". Each invalid
    // byte must come out as its own U+FFFD, followed by "A".
    EXPECT_EQ(unicodeUpper("\xff\xfe" "a"), "\uFFFD\uFFFDA");
}

// queryItems lists query, scope, focus and by in that order and skips absent ones, using the wire
// word "last-7d". scopeWord gives the display form "LAST 7D". scoped returns a copy with only the
// scope replaced, keeping the focus.
TEST(ReadingRequestRecord, QueryItemsScopeWordAndScoped) {
    using Q = ReadingRequest::Query;
    using S = ReadingRequest::Scope;
    ReadingRequest focused{Q::summary, S::last7d, "api"};
    EXPECT_EQ(focused.queryItems(),
              (std::vector<QueryItem>{{"query", "summary"}, {"scope", "last-7d"}, {"focus", "api"}}));
    ReadingRequest full{Q::breakdown, S::today, "f", "b"};
    EXPECT_EQ(full.queryItems(), (std::vector<QueryItem>{
                                     {"query", "breakdown"}, {"scope", "today"}, {"focus", "f"}, {"by", "b"}}));
    EXPECT_EQ((ReadingRequest{Q::breakdown, S::today, std::nullopt, "b"}).queryItems(),
              (std::vector<QueryItem>{{"query", "breakdown"}, {"scope", "today"}, {"by", "b"}}));

    EXPECT_EQ(focused.scopeWord(), "LAST 7D");
    EXPECT_EQ(focused.scoped(S::today), (ReadingRequest{Q::summary, S::today, "api"}));
    EXPECT_EQ(focused.scoped(S::today).scopeWord(), "TODAY");
}

// Absent optionals leave their keys out, while an empty focus is still written as "".
TEST(ReadingRequestRecord, EncodingLeavesAbsentKeysOut) {
    using Q = ReadingRequest::Query;
    using S = ReadingRequest::Scope;
    EXPECT_EQ(json::parse(encodeBody(ReadingRequest{Q::compare, S::last7d})),
              json::parse(R"({"query": "compare", "scope": "last-7d"})"));
    EXPECT_EQ(json::parse(encodeBody(ReadingRequest{Q::breakdown, S::today, "", "model"})),
              json::parse(R"({"query": "breakdown", "scope": "today", "focus": "", "by": "model"})"));
    expectRoundTrip(ReadingRequest{Q::availability, S::today, "x", std::nullopt});
}

// Absent and empty are different values, and so are focus and by swapped. The loop below checks
// not only that every pair is unequal but also that every pair hashes differently, which is
// stricter than the set needs.
TEST(ReadingRequestRecord, AbsentAndEmptyOptionalsDifferInEqualityAndHash) {
    using Q = ReadingRequest::Query;
    using S = ReadingRequest::Scope;
    std::vector<ReadingRequest> distinct{
        {Q::summary, S::today},
        {Q::summary, S::today, ""},
        {Q::summary, S::today, std::nullopt, ""},
        {Q::summary, S::today, "", ""},
        {Q::summary, S::last7d},
        {Q::availability, S::today},
        {Q::summary, S::today, "a", "b"},
        {Q::summary, S::today, "b", "a"},
    };
    // The set keeps all eight only if no two elements compare equal.
    std::unordered_set<ReadingRequest> set(distinct.begin(), distinct.end());
    EXPECT_EQ(set.size(), distinct.size());
    std::hash<ReadingRequest> hash;
    for (std::size_t i = 0; i < distinct.size(); ++i)
        for (std::size_t j = i + 1; j < distinct.size(); ++j) {
            EXPECT_NE(distinct[i], distinct[j]) << i << " vs " << j;
            EXPECT_NE(hash(distinct[i]), hash(distinct[j])) << i << " vs " << j;
        }
    EXPECT_TRUE(set.contains(ReadingRequest{Q::summary, S::today, ""}));
    // Equal requests must hash the same, so a hash that depends on anything besides the fields
    // would fail here.
    EXPECT_EQ(hash(ReadingRequest{Q::summary, S::today, "x"}), hash(ReadingRequest{Q::summary, S::today, "x"}));
}

// -------------------------------------------------------------- TodayReading

constexpr const char *kToday = R"({
  "window": "TODAY", "headline": "A busy morning",
  "clauses": ["Three agents ran.", "One failed."],
  "measures": [
    {"key": "compute", "value": "4h 12m", "note": "wall", "inferred": true,
     "assumption": "idle gaps under 5 min count", "tone": "accent"},
    {"key": "runs", "value": "41", "inferred": false}
  ],
  "hours": [{"hour": 9, "computeMs": 360000.5, "runs": 4, "peak": 2}],
  "busiest": "10:00",
  "groups": [{"title": "By agent", "rows": [
    {"key": "codex", "label": "Codex", "detail": "12 runs", "failed": 1, "fraction": 0.25,
     "median": {"text": "3m", "title": "median run", "absent": false}},
    {"key": "claude", "label": "Claude", "detail": "29 runs", "failed": 0, "fraction": 1}
  ]}],
  "tokens": [{"key": "input", "value": "1.2M", "percent": 80, "fraction": 0.8}],
  "tokensNote": "cache reads excluded",
  "failures": [{"id": "run:7", "at": "09:14", "label": "tests", "reason": "exit 1"}],
  "notAvailable": [{"key": "gemini", "text": "no logs found"}]
})";

// The first measure fills every optional and the second fills none. Claude's row has no median,
// and its integer fraction 1 is expected as 1.0.
TEST(TodayReadingRecord, DecodesEveryFieldInPlace) {
    using T = TodayReading;
    TodayReading expected{
        "TODAY",
        "A busy morning",
        {"Three agents ran.", "One failed."},
        {T::Measure{"compute", "4h 12m", "wall", true, "idle gaps under 5 min count", "accent"},
         T::Measure{"runs", "41", std::nullopt, false, std::nullopt, std::nullopt}},
        {T::Hour{9, 360000.5, 4, 2}},
        "10:00",
        {T::Group{"By agent",
                  {T::GroupRow{"codex", "Codex", "12 runs", 1, 0.25, T::Median{"3m", "median run", false}},
                   T::GroupRow{"claude", "Claude", "29 runs", 0, 1.0, std::nullopt}}}},
        {T::Share{"input", "1.2M", 80, 0.8}},
        "cache reads excluded",
        {T::Failure{"run:7", "09:14", "tests", "exit 1"}},
        {T::Gap{"gemini", "no logs found"}},
    };
    auto decoded = decodeBody<TodayReading>(kToday);
    EXPECT_EQ(decoded, expected);
    expectRoundTrip(decoded);
}

// busiest is optional, whether null or absent, but tokensNote is required. Counts such as runs and
// percent must be integral, while computeMs and fraction accept integers.
TEST(TodayReadingRecord, RequiredOptionalAndTypes) {
    runCases<TodayReading>(kToday, {
        {"busiest null", {{"/busiest", "null"}}, true},
        {"busiest absent", {{"/busiest", REMOVE}}, true},
        {"no tokensNote", {{"/tokensNote", REMOVE}}, false},
        {"no window", {{"/window", REMOVE}}, false},
        {"no headline", {{"/headline", REMOVE}}, false},
        {"no clauses", {{"/clauses", REMOVE}}, false},
        {"no measures", {{"/measures", REMOVE}}, false},
        {"no hours", {{"/hours", REMOVE}}, false},
        {"no groups", {{"/groups", REMOVE}}, false},
        {"no tokens", {{"/tokens", REMOVE}}, false},
        {"no failures", {{"/failures", REMOVE}}, false},
        {"no notAvailable", {{"/notAvailable", REMOVE}}, false},
        {"measure without inferred", {{"/measures/1/inferred", REMOVE}}, false},
        {"measure note null", {{"/measures/0/note", "null"}}, true},
        {"hour computeMs integer", {{"/hours/0/computeMs", "360000"}}, true},
        {"hour runs fractional", {{"/hours/0/runs", "4.5"}}, false},
        {"hour without peak", {{"/hours/0/peak", REMOVE}}, false},
        {"group row without fraction", {{"/groups/0/rows/1/fraction", REMOVE}}, false},
        {"group row median null", {{"/groups/0/rows/0/median", "null"}}, true},
        {"median without absent", {{"/groups/0/rows/0/median/absent", REMOVE}}, false},
        {"share percent fractional", {{"/tokens/0/percent", "80.5"}}, false},
        {"share fraction integer", {{"/tokens/0/fraction", "1"}}, true},
        {"failure without reason", {{"/failures/0/reason", REMOVE}}, false},
        {"gap without text", {{"/notAvailable/0/text", REMOVE}}, false},
        {"clause not text", {{"/clauses/0", "false"}}, false},
    });
}

// ---------------------------------------------------------------- LogReading

constexpr const char *kLog = R"({
  "window": "TODAY", "now": 1765540000000,
  "rows": [
    {"id": "run:1", "startedAt": 1765530000000.5, "label": "fix tests", "depth": 0,
     "context": "~/src/app", "model": "opus", "status": "completed", "stopped": false,
     "durationMs": 61000, "inferred": true, "tokens": 12000.5, "tools": 14, "waitedMs": 2000.25,
     "inField": "d:run:1"},
    {"id": "run:2", "startedAt": 1765530001000, "label": "subtask", "depth": 1,
     "status": "running", "stopped": true, "durationMs": 0, "inferred": false, "waitedMs": 0}
  ]
})";

// Integers such as durationMs 61000 and tools 14 are stored as doubles (61000.0, 14.0). The second
// row leaves out context, model, tokens, tools and inField, which decode as nullopt.
TEST(LogReadingRecord, DecodesEveryFieldInPlace) {
    LogReading expected{
        "TODAY",
        1765540000000.0,
        {LogReading::Row{"run:1", 1765530000000.5, "fix tests", 0, "~/src/app", "opus", "completed",
                         false, 61000.0, true, 12000.5, 14.0, 2000.25, "d:run:1"},
         LogReading::Row{"run:2", 1765530001000.0, "subtask", 1, std::nullopt, std::nullopt,
                         "running", true, 0.0, false, std::nullopt, std::nullopt, 0.0, std::nullopt}},
    };
    auto decoded = decodeBody<LogReading>(kLog);
    EXPECT_EQ(decoded, expected);
    expectRoundTrip(decoded);
}

// now, every row's status, depth, stopped, inferred, durationMs and waitedMs are required, and
// depth must be integral. tokens and model may be null.
TEST(LogReadingRecord, RequiredOptionalAndTypes) {
    runCases<LogReading>(kLog, {
        {"empty rows", {{"/rows", "[]"}}, true},
        {"no rows", {{"/rows", REMOVE}}, false},
        {"no now", {{"/now", REMOVE}}, false},
        {"now as text", {{"/now", "\"now\""}}, false},
        {"row without waitedMs", {{"/rows/1/waitedMs", REMOVE}}, false},
        {"row without durationMs", {{"/rows/1/durationMs", REMOVE}}, false},
        {"row without stopped", {{"/rows/1/stopped", REMOVE}}, false},
        {"row without inferred", {{"/rows/1/inferred", REMOVE}}, false},
        {"row without status", {{"/rows/1/status", REMOVE}}, false},
        {"row without depth", {{"/rows/1/depth", REMOVE}}, false},
        {"row depth fractional", {{"/rows/1/depth", "1.5"}}, false},
        {"row tokens null", {{"/rows/0/tokens", "null"}}, true},
        {"row tools as text", {{"/rows/0/tools", "\"14\""}}, false},
        {"row model null", {{"/rows/0/model", "null"}}, true},
    });
}

// ----------------------------------------------------------- ActivityReading

constexpr const char *kActivity = R"({
  "request": {"query": "breakdown", "scope": "last-7d", "focus": "api", "by": "model"},
  "title": "Where the week went", "resolution": "BREAKDOWN · MODEL · API",
  "window": "LAST 7D",
  "periods": [{"k": "this", "w": "Dec 5–12", "s": "41h"}, {"k": "prev", "w": "Nov 28–Dec 4", "s": "30h"}],
  "qualification": "two sources silent", "partial": true,
  "verdict": "heavier", "finding": "More compute than the week before.",
  "reasons": [{"k": "runs", "v": "212"}],
  "observation": [{"k": "models", "v": "3"}, {"k": "peak", "v": "14:00"}],
  "evidenceCaption": "top runs",
  "evidence": [
    {"k": "r1", "t": "14:02", "v": "2h", "e": "run", "focus": {"query": "summary", "scope": "today", "focus": "r1"}},
    {"k": "r2", "v": "1h", "e": "run"}
  ],
  "command": "tarsel reading breakdown --by model", "text": "Where the week went\n..."
})";

// The top-level request and each evidence focus are nested ReadingRequests, decoded by the same
// word rules. The second evidence entry has neither "t" nor "focus".
TEST(ActivityReadingRecord, DecodesEveryFieldInPlace) {
    using A = ActivityReading;
    using Q = ReadingRequest::Query;
    using S = ReadingRequest::Scope;
    ActivityReading expected{
        ReadingRequest{Q::breakdown, S::last7d, "api", "model"},
        "Where the week went",
        "BREAKDOWN · MODEL · API",
        "LAST 7D",
        std::vector<A::Period>{{"this", "Dec 5–12", "41h"}, {"prev", "Nov 28–Dec 4", "30h"}},
        "two sources silent",
        true,
        "heavier",
        "More compute than the week before.",
        {A::Row{"runs", "212"}},
        {A::Row{"models", "3"}, A::Row{"peak", "14:00"}},
        "top runs",
        {A::Evidence{"r1", "14:02", "2h", "run", ReadingRequest{Q::summary, S::today, "r1"}},
         A::Evidence{"r2", std::nullopt, "1h", "run", std::nullopt}},
        "tarsel reading breakdown --by model",
        "Where the week went\n...",
    };
    auto decoded = decodeBody<ActivityReading>(kActivity);
    EXPECT_EQ(decoded, expected);
    expectRoundTrip(decoded);
}

// The first two cases remove, and then null, the same six optional fields together. A nested
// request with an unknown scope or query word fails the whole reading.
TEST(ActivityReadingRecord, RequiredOptionalAndTypes) {
    runCases<ActivityReading>(kActivity, {
        {"optionals absent",
         {{"/window", REMOVE}, {"/periods", REMOVE}, {"/qualification", REMOVE}, {"/verdict", REMOVE},
          {"/finding", REMOVE}, {"/evidenceCaption", REMOVE}},
         true},
        {"optionals null",
         {{"/window", "null"}, {"/periods", "null"}, {"/qualification", "null"}, {"/verdict", "null"},
          {"/finding", "null"}, {"/evidenceCaption", "null"}},
         true},
        {"no request", {{"/request", REMOVE}}, false},
        {"request with unknown scope", {{"/request/scope", "\"week\""}}, false},
        {"no title", {{"/title", REMOVE}}, false},
        {"no resolution", {{"/resolution", REMOVE}}, false},
        {"no partial", {{"/partial", REMOVE}}, false},
        {"no reasons", {{"/reasons", REMOVE}}, false},
        {"no observation", {{"/observation", REMOVE}}, false},
        {"no evidence", {{"/evidence", REMOVE}}, false},
        {"no command", {{"/command", REMOVE}}, false},
        {"no text", {{"/text", REMOVE}}, false},
        {"period without s", {{"/periods/0/s", REMOVE}}, false},
        {"row without v", {{"/reasons/0/v", REMOVE}}, false},
        {"evidence without e", {{"/evidence/1/e", REMOVE}}, false},
        {"evidence t null", {{"/evidence/0/t", "null"}}, true},
        {"evidence focus null", {{"/evidence/0/focus", "null"}}, true},
        {"evidence focus with bad query", {{"/evidence/0/focus/query", "\"why\""}}, false},
    });
}

// ----------------------------------------------------------------- Bad input

TEST(RecordBadInput, EveryBodyGivesATypedErrorNeverACrash) {
    // Each body must fail every record type with RecordDecodeError. The list covers no text,
    // non-JSON text, a truncated object, the wrong root kind, a number beyond double range, an
    // invalid UTF-8 byte inside a string, 100000 and 50000 levels of nesting, and fields of the
    // wrong types.
    std::vector<std::string> bodies{
        "",
        "garbage",
        "{\"pid\": 1,",
        "null",
        "[]",
        "\"text\"",
        "1e400",
        "{\"window\": \"\xff\"}",
        std::string(100000, '[') + std::string(100000, ']'),
        "{\"a\":" + std::string(50000, '[') + std::string(50000, ']') + "}",
        R"({"window": 1, "headline": [], "rows": {}, "request": "x", "sources": 5})",
    };
    for (const auto &body : bodies) {
        // Only the first 40 characters are traced, so the deeply nested bodies do not flood the
        // output.
        SCOPED_TRACE(body.substr(0, 40));
        EXPECT_THROW(decodeBody<CoreHealth>(body), RecordDecodeError);
        EXPECT_THROW(decodeBody<CoreObservation>(body), RecordDecodeError);
        EXPECT_THROW(decodeBody<SourcesBody>(body), RecordDecodeError);
        EXPECT_THROW(decodeBody<Inspection>(body), RecordDecodeError);
        EXPECT_THROW(decodeBody<TodayReading>(body), RecordDecodeError);
        EXPECT_THROW(decodeBody<LogReading>(body), RecordDecodeError);
        EXPECT_THROW(decodeBody<ActivityReading>(body), RecordDecodeError);
        EXPECT_THROW(decodeBody<ReadingRequest>(body), RecordDecodeError);
    }
}

// Encoding an id with an invalid 0xFF byte must not throw. The byte is written as U+FFFD, which is
// what decodes back.
TEST(RecordBadInput, EncodingTextThatIsNotUtf8DoesNotThrow) {
    SourceEntry entry{"id\xff", "observing", std::nullopt, std::nullopt, 0, std::nullopt};
    std::string body;
    ASSERT_NO_THROW(body = encodeBody(entry));
    EXPECT_EQ(decodeBody<SourceEntry>(body).id, "id\uFFFD");
}

}  // namespace
}  // namespace tarsel
