// The Core client against a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <variant>

#include "CoreClient.hpp"
#include "support/LoopbackServer.hpp"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// A minimal health observation, reused inside the health body and the full landscape delivery.
constexpr const char *kObservation =
    R"({"ok": true, "failingSources": [], "errors": {}, "store": {"ok": true}, "os": {"running": true}})";

// Only the contract object varies, so the compatibility table can test it alone. Other tests check
// pid 77 and version 1.2.3.
std::string healthBody(const char *contract = R"({"tarsel.landscape": 1})") {
    return std::string(R"({"pid": 77, "version": "1.2.3", "contract": )") + contract +
           R"(, "health": )" + kObservation + "}";
}

// Each body carries just the fields its decoder needs to succeed; tests read only a few of them.
const std::string kToday = R"({"window": "TODAY", "headline": "h", "clauses": [], "measures": [],
  "hours": [], "groups": [], "tokens": [], "tokensNote": "n", "failures": [], "notAvailable": []})";
const std::string kLog = R"({"window": "TODAY", "now": 5, "rows": []})";
const std::string kInspection =
    R"({"id": "x", "eyebrow": "E", "title": "T", "state": {"text": "s"}, "groups": []})";
const std::string kActivity = R"({"request": {"query": "summary", "scope": "today"}, "title": "t",
  "resolution": "SUMMARY", "partial": false, "reasons": [], "observation": [], "evidence": [],
  "command": "c", "text": "x"})";
// Only id, presence and consecutiveFailures are given. The test at 336 expects the other entry
// fields to decode as absent.
const std::string kSources = R"({"sources": [{"id": "codex", "presence": "observing", "consecutiveFailures": 0}]})";
// The contract and version the client accepts. Its length is also used at 595 to pad a body to
// exactly 1000 bytes.
const std::string kLandscape =
    R"({"contract": "tarsel.landscape", "version": 1, "landscape": {"disturbances": []}})";

struct Answer {
    int status = 200;
    std::string body;
    // When set, the handler holds the request and writes no status or body.
    bool hang = false;
};

// A Core stand-in whose answer per path the test sets.
class CoreClientTest : public ::testing::Test {
protected:
    // Locked because the server's handler threads read answers_ while the test thread writes it.
    void answer(const std::string &path, int status, std::string body = "") {
        std::lock_guard lock(mutex_);
        answers_[path] = {status, std::move(body), false};
    }
    void hang(const std::string &path) {
        std::lock_guard lock(mutex_);
        answers_[path] = {200, "", true};
    }
    void answerAll(int status, const std::string &body) {
        for (const char *path : {"/api/health", "/api/collect", "/api/inspect", "/api/today", "/api/log",
                                 "/api/activity", "/api/sources", "/api/landscape"})
            answer(path, status, body);
    }

    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    // One regex route serves every path. A path with no answer set gets 404 with an empty body.
    LoopbackServer server{[this](httplib::Server &s, LoopbackServer &self) {
        s.Get(".*", [this, &self](const httplib::Request &request, httplib::Response &response) {
            Answer found;
            {
                std::lock_guard lock(mutex_);
                auto it = answers_.find(request.path);
                // The answer is copied under the lock, so the reply is built without holding the
                // mutex.
                found = it == answers_.end() ? Answer{404, "", false} : it->second;
            }
            if (found.hang) {
                // Returns without filling the response after calling held(). The client then waits
                // with no answer, which the timeout and stop-token tests rely on.
                self.held();
                return;
            }
            response.status = found.status;
            // A cookie the client must never send back.
            response.set_header("Set-Cookie", "session=1; Path=/");
            response.set_content(found.body, "application/json");
        });
    }};
    // Declared after server, and members are built in declaration order, so server.base() is ready
    // when the client is constructed.
    CoreClient client{server.base()};
};

// Every operation as a call that discards its result.
using Operation = std::function<void(const CoreClient &, std::stop_token)>;

// Each operation takes a stop token, so one loop can run all of them against a shared body or an
// already stopped token.
std::vector<std::pair<std::string, Operation>> allOperations() {
    return {
        {"health", [](const CoreClient &c, std::stop_token s) { c.health(2s, s); }},
        {"collect", [](const CoreClient &c, std::stop_token s) { c.collect(1, 2, s); }},
        {"inspect", [](const CoreClient &c, std::stop_token s) { c.inspect("run", "1", s); }},
        {"today", [](const CoreClient &c, std::stop_token s) { c.today(s); }},
        {"log", [](const CoreClient &c, std::stop_token s) { c.log(s); }},
        {"activity",
         [](const CoreClient &c, std::stop_token s) { c.reading(ReadingRequest{}, false, s); }},
        {"sources", [](const CoreClient &c, std::stop_token s) { c.sources(s); }},
        {"landscape", [](const CoreClient &c, std::stop_token s) { c.landscape(s); }},
    };
}

TEST_F(CoreClientTest, EveryOperationSendsItsPathQueryItemsAndClientHeader) {
    answer("/api/health", 200, healthBody());
    answer("/api/collect", 200);
    answer("/api/inspect", 200, kInspection);
    answer("/api/today", 200, kToday);
    answer("/api/log", 200, kLog);
    answer("/api/activity", 200, kActivity);
    answer("/api/sources", 200, kSources);
    answer("/api/landscape", 200, kLandscape);

    using Q = ReadingRequest::Query;
    using S = ReadingRequest::Scope;
    // A base with a trailing slash must still produce "/api/health", not a doubled slash.
    CoreClient slashed(server.base() + "/");
    struct Row {
        std::function<void()> call;
        std::string target;
    };
    // collect passes negative and largest int64 bounds through unchanged. inspect percent-encodes
    // the id as UTF-8 but leaves "-._~" alone. reading spells last7d as "last-7d" and appends
    // view=live only when its flag is true. landscape always asks for window=live.
    std::vector<Row> rows{
        {[&] { client.health(2s); }, "/api/health"},
        {[&] { slashed.health(2s); }, "/api/health"},
        {[&] { client.collect(0, 1765540000123); }, "/api/collect?from=0&to=1765540000123"},
        {[&] { client.collect(-5, 9223372036854775807); }, "/api/collect?from=-5&to=9223372036854775807"},
        {[&] { client.inspect("run", "a+b c/é&x=1"); },
         "/api/inspect?kind=run&id=a%2Bb%20c%2F%C3%A9%26x%3D1"},
        {[&] { client.inspect("mass", "-._~"); }, "/api/inspect?kind=mass&id=-._~"},
        {[&] { client.today(); }, "/api/today"},
        {[&] { client.log(); }, "/api/log"},
        {[&] { client.reading(ReadingRequest{Q::summary, S::today}, false); },
         "/api/activity?query=summary&scope=today"},
        {[&] { client.reading(ReadingRequest{Q::breakdown, S::last7d, "api"}, true); },
         "/api/activity?query=breakdown&scope=last-7d&focus=api&view=live"},
        {[&] { client.reading(ReadingRequest{Q::compare, S::today, "f", "by model"}, true); },
         "/api/activity?query=compare&scope=today&focus=f&by=by%20model&view=live"},
        {[&] { client.sources(); }, "/api/sources"},
        {[&] { client.landscape(); }, "/api/landscape?window=live"},
    };
    // Each row adds exactly one request, so seen.size() == i + 1 ties a row to its own request.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].target);
        ASSERT_NO_THROW(rows[i].call());
        auto seen = server.seen();
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen.back().target, rows[i].target);
        EXPECT_EQ(seen.back().header("X-Tarsel-Client"), "desktop");
        // The Set-Cookie from every earlier answer must never come back.
        EXPECT_FALSE(seen.back().hasHeader("Cookie"));
    }
}

TEST_F(CoreClientTest, DecodesTheAnswers) {
    answer("/api/health", 200, healthBody());
    answer("/api/sources", 200, kSources);
    answer("/api/log", 200, kLog);
    auto health = client.health(2s);
    EXPECT_EQ(health.pid, 77);
    EXPECT_EQ(health.version, "1.2.3");
    EXPECT_TRUE(CoreClient::compatible(health));
    EXPECT_EQ(client.sources(), (std::vector<SourceEntry>{
                                    {"codex", "observing", std::nullopt, std::nullopt, 0, std::nullopt}}));
    EXPECT_EQ(client.log().now, 5.0);
}

// What an operation gave: nothing, a value, or the error it threw.
struct Outcome {
    bool threw = false;
    CoreClientError::Kind kind{};
    std::string description;
    bool hasValue = false;
};

// Only CoreClientError is caught. Any other exception escapes and fails the test. An uncaught-free
// call leaves kind value-initialised and threw false.
template <class F> Outcome outcomeOf(F call) {
    Outcome outcome;
    try {
        outcome.hasValue = call();
    } catch (const CoreClientError &e) {
        outcome.threw = true;
        outcome.kind = e.kind();
        outcome.description = e.description();
    }
    return outcome;
}

// Traced: today, log, health, sources, landscape and collect throw a status error for any code
// other than 200, including 204 and 301. inspect and activity treat 404 as "no value" without
// throwing, but still throw on 500 or 503.
TEST_F(CoreClientTest, StatusHandlingPerOperation) {
    struct Row {
        std::string path;
        int status;
        std::function<bool()> call;  // true when a value came back
        std::optional<std::string> error;  // the status error's description, or none
    };
    std::vector<Row> rows{
        {"/api/today", 500, [&] { client.today(); return true; }, "today answered 500"},
        {"/api/today", 404, [&] { client.today(); return true; }, "today answered 404"},
        {"/api/log", 204, [&] { client.log(); return true; }, "log answered 204"},
        {"/api/health", 503, [&] { client.health(2s); return true; }, "health answered 503"},
        {"/api/sources", 301, [&] { client.sources(); return true; }, "sources answered 301"},
        {"/api/landscape", 404, [&] { client.landscape(); return true; }, "landscape answered 404"},
        {"/api/collect", 500, [&] { return client.collect(1, 2).has_value(); }, "collect answered 500"},
        {"/api/collect", 404, [&] { return client.collect(1, 2).has_value(); }, "collect answered 404"},
        {"/api/inspect", 404, [&] { return client.inspect("run", "x").has_value(); }, std::nullopt},
        {"/api/inspect", 500, [&] { return client.inspect("run", "x").has_value(); }, "inspect answered 500"},
        {"/api/activity", 404, [&] { return client.reading({}, false).has_value(); }, std::nullopt},
        {"/api/activity", 503, [&] { return client.reading({}, false).has_value(); }, "activity answered 503"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path + " " + std::to_string(row.status));
        // Every row answers "{}", so only the status decides the outcome.
        answer(row.path, row.status, "{}");
        auto outcome = outcomeOf(row.call);
        if (row.error) {
            EXPECT_TRUE(outcome.threw);
            EXPECT_EQ(outcome.kind, CoreClientError::Kind::status);
            EXPECT_EQ(outcome.description, *row.error);
        } else {
            EXPECT_FALSE(outcome.threw) << outcome.description;
            EXPECT_FALSE(outcome.hasValue);
        }
    }
}

// The error keeps the operation word and the code apart; what() joins them with "answered".
// refused and malformed carry their text unchanged.
TEST(CoreClientErrorText, StatusCarriesWordAndCode) {
    auto error = CoreClientError::status("today", 500);
    EXPECT_EQ(error.text(), "today");
    EXPECT_EQ(error.code(), 500);
    EXPECT_STREQ(error.what(), "today answered 500");
    EXPECT_STREQ(CoreClientError::refused("no").what(), "no");
    EXPECT_EQ(CoreClientError::malformed("bad").description(), "bad");
}

// collect returns an optional refusal text. Any 200 gives none, whatever the body. A 503 gives the
// "error" member only when it is a string in an object; every other shape falls back to the fixed
// text.
TEST_F(CoreClientTest, CollectRefusalTexts) {
    struct Row {
        int status;
        std::string body;
        std::optional<std::string> result;
    };
    std::vector<Row> rows{
        {200, "", std::nullopt},
        {200, "not json at all", std::nullopt},
        {503, "", "the store refused writes"},
        {503, R"({"error": "the disk is full"})", "the disk is full"},
        {503, R"({"error": null})", "the store refused writes"},
        {503, R"({"error": 5})", "the store refused writes"},
        {503, R"({})", "the store refused writes"},
        {503, "<html>busy</html>", "the store refused writes"},
        {503, R"(["error"])", "the store refused writes"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
        answer("/api/collect", row.status, row.body);
        EXPECT_EQ(client.collect(10, 20), row.result);
    }
}

// deliveryFrom decodes the whole envelope before judging the contract, so a broken body under a
// foreign contract is malformed rather than refused. Refusals name the contract and version, with
// "none" and "?" when missing or null. A missing or null landscape is a refusal, but a landscape
// of the wrong type is malformed.
TEST(LandscapeEnvelope, ContractChecksAndCounts) {
    const std::string refusedTail = "; this app reads tarsel.landscape v1";
    const std::string unreadable = "the landscape could not be read: ";
    struct Row {
        std::string name;
        std::string body;
        std::optional<CoreClientError::Kind> error;
        std::string text;  // exact refusal, or the start of a malformed text
    };
    std::vector<Row> rows{
        {"other version",
         R"({"contract": "tarsel.landscape", "version": 2, "landscape": {"disturbances": []}})",
         CoreClientError::Kind::refused, "contract tarsel.landscape v2" + refusedTail},
        {"no contract, no version", R"({"landscape": {"disturbances": []}})",
         CoreClientError::Kind::refused, "contract none v?" + refusedTail},
        {"null contract and version",
         R"({"contract": null, "version": null, "landscape": {"disturbances": []}})",
         CoreClientError::Kind::refused, "contract none v?" + refusedTail},
        {"other contract", R"({"contract": "tarsel.map", "version": 1, "landscape": {"disturbances": []}})",
         CoreClientError::Kind::refused, "contract tarsel.map v1" + refusedTail},
        {"no landscape", R"({"contract": "tarsel.landscape", "version": 1})",
         CoreClientError::Kind::refused, "contract tarsel.landscape v1" + refusedTail},
        {"null landscape", R"({"contract": "tarsel.landscape", "version": 1, "landscape": null})",
         CoreClientError::Kind::refused, "contract tarsel.landscape v1" + refusedTail},
        {"no disturbances", R"({"contract": "tarsel.landscape", "version": 1, "landscape": {}})",
         CoreClientError::Kind::malformed, unreadable + "landscape.disturbances: is missing"},
        {"disturbance without status",
         R"({"contract": "tarsel.landscape", "version": 1, "landscape": {"disturbances": [{"status": "running"}, {"id": "d"}]}})",
         CoreClientError::Kind::malformed, unreadable + "landscape.disturbances[1].status: is missing"},
        {"unreadable before the contract is judged",
         R"({"contract": "other", "version": 9, "landscape": {"disturbances": [{}]}})",
         CoreClientError::Kind::malformed, unreadable},
        {"status not text",
         R"({"contract": "tarsel.landscape", "version": 1, "landscape": {"disturbances": [{"status": 1}]}})",
         CoreClientError::Kind::malformed, unreadable},
        {"landscape not an object", R"({"contract": "tarsel.landscape", "version": 1, "landscape": []})",
         CoreClientError::Kind::malformed, unreadable},
        {"version as text",
         R"({"contract": "tarsel.landscape", "version": "1", "landscape": {"disturbances": []}})",
         CoreClientError::Kind::malformed, unreadable + "version: expected an integer"},
        {"health not an observation",
         R"({"contract": "tarsel.landscape", "version": 1, "health": {"ok": true}, "landscape": {"disturbances": []}})",
         CoreClientError::Kind::malformed, unreadable + "health."},
        {"window not text",
         R"({"contract": "tarsel.landscape", "version": 1, "window": 3, "landscape": {"disturbances": []}})",
         CoreClientError::Kind::malformed, unreadable},
        {"not JSON", "{\"contract\": ", CoreClientError::Kind::malformed, unreadable + "the body is not JSON"},
        {"not an object", "[]", CoreClientError::Kind::malformed, unreadable},
    };
    // Refusals must match exactly. Malformed texts are compared only by their start, since they
    // carry decoder detail.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        try {
            CoreClient::deliveryFrom(row.body);
            // Reached only when deliveryFrom returned instead of throwing.
            ADD_FAILURE() << "accepted";
        } catch (const CoreClientError &e) {
            EXPECT_EQ(e.kind(), row.error);
            if (e.kind() == CoreClientError::Kind::refused)
                EXPECT_EQ(e.description(), row.text);
            else
                EXPECT_EQ(e.description().substr(0, row.text.size()), row.text) << e.description();
        }
    }
}

// Status is matched case-sensitively: "Running" and "done" count as neither running nor waiting.
// The window defaults to "TODAY" when absent or null. Unknown members such as "masses" are
// ignored.
TEST(LandscapeEnvelope, AcceptedDeliveries) {
    auto counted = CoreClient::deliveryFrom(R"({"contract": "tarsel.landscape", "version": 1,
      "landscape": {"disturbances": [{"status": "running"}, {"status": "Running"},
                                     {"status": "waiting"}, {"status": "done"}], "masses": []}})");
    EXPECT_EQ(counted.running, 1);
    EXPECT_EQ(counted.waiting, 1);
    EXPECT_EQ(counted.window, "TODAY");
    EXPECT_FALSE(counted.observation);

    // An unknown member "window2" is ignored, and the health object becomes the observation.
    auto full = CoreClient::deliveryFrom(std::string(R"({"contract": "tarsel.landscape", "version": 1,
      "window": "LAST 72H", "health": )") + kObservation + R"(, "window2": 1,
      "landscape": {"disturbances": [{"status": "waiting"}, {"status": "waiting"}]}})");
    EXPECT_EQ(full.window, "LAST 72H");
    ASSERT_TRUE(full.observation);
    EXPECT_TRUE(full.observation->ok);
    EXPECT_EQ(full.waiting, 2);
    EXPECT_EQ(full.running, 0);

    auto nulls = CoreClient::deliveryFrom(R"({"contract": "tarsel.landscape", "version": 1.0,
      "window": null, "health": null, "landscape": {"disturbances": []}})");
    EXPECT_EQ(nulls.window, "TODAY");
    EXPECT_FALSE(nulls.observation);
}

TEST_F(CoreClientTest, LandscapeBodyIsKeptByteForByte) {
    // Odd spacing, key order, an escape, raw UTF-8 bytes, an exponent and a trailing newline all
    // show that json is the body as received, not re-serialised.
    const std::string body = "{ \"version\" : 1,\n\t\"contract\":\"tarsel.landscape\", \"landscape\": "
                             "{\"disturbances\": [{\"status\":\"running\", \"label\": \"caf\\u00e9 \xC3\xA9\"}],"
                             " \"n\": 1.50e2 } }  \n";
    answer("/api/landscape", 200, body);
    auto delivery = client.landscape();
    EXPECT_EQ(delivery.json, body);
    EXPECT_EQ(delivery.running, 1);
}

// today and sources throw the decoder's own error with a field path. landscape wraps it in a
// malformed CoreClientError.
TEST_F(CoreClientTest, UnreadableBodiesThrowTheDecodingError) {
    answer("/api/today", 200, "garbage");
    EXPECT_THROW(client.today(), RecordDecodeError);

    answer("/api/sources", 200, R"({"sources": [{"id": "a"}]})");
    try {
        client.sources();
        ADD_FAILURE() << "decoded";
    } catch (const RecordDecodeError &e) {
        EXPECT_STREQ(e.what(), "sources[0].presence: is missing");
    }

    answer("/api/landscape", 200, "garbage");
    try {
        client.landscape();
        ADD_FAILURE() << "decoded";
    } catch (const CoreClientError &e) {
        EXPECT_EQ(e.kind(), CoreClientError::Kind::malformed);
        EXPECT_EQ(e.description().rfind("the landscape could not be read: the body is not JSON", 0), 0u);
    }
}

TEST_F(CoreClientTest, AnyAnswerBodyGivesATypedErrorNeverACrash) {
    // Empty, truncated, scalar and invalid-UTF-8 bodies, 200,000 unclosed brackets, 100,000
    // balanced ones, and one object with a wrong type for each operation's fields.
    std::vector<std::string> bodies{
        "",
        "garbage",
        "{\"pid\": 1, \"version\": ",
        "null",
        "\"text\"",
        "{\"sources\": \"\xff\xfe\"}",
        std::string(200000, '['),
        std::string(100000, '[') + std::string(100000, ']'),
        R"({"pid": "1", "window": 1, "rows": {}, "sources": [1], "request": [], "error": {},
            "contract": "tarsel.landscape", "version": 1, "landscape": {"disturbances": {}}})",
    };
    for (const auto &body : bodies) {
        answerAll(200, body);
        // Every operation sees every body. Only collect may return normally, because it reads no
        // body on a 200.
        for (const auto &[name, operation] : allOperations()) {
            SCOPED_TRACE(name + ": " + body.substr(0, 30));
            bool typed = false;
            try {
                operation(client, {});
                typed = name == "collect";  // collect reads no body on a 200
            } catch (const RecordDecodeError &) {
                // A decode error is the expected result for every operation except landscape,
                // which must wrap it instead.
                typed = name != "landscape";
            } catch (const CoreClientError &e) {
                typed = name == "landscape" && e.kind() == CoreClientError::Kind::malformed;
            }
            EXPECT_TRUE(typed);
        }
    }
}

// The limit is inclusive: 1001 bytes are refused, while a body of exactly 1000 bytes is read
// whole.
TEST_F(CoreClientTest, AnAnswerAboveTheLimitIsMalformed) {
    CoreClientLimits limits;
    limits.maxBodyBytes = 1000;
    CoreClient small(server.base(), limits);

    answer("/api/today", 200, std::string(1001, ' '));
    try {
        small.today();
        ADD_FAILURE() << "accepted";
    } catch (const CoreClientError &e) {
        EXPECT_EQ(e.kind(), CoreClientError::Kind::malformed);
        EXPECT_EQ(e.description(), "the answer is larger than 1000 bytes");
    }

    // Trailing spaces are valid JSON whitespace, so padding keeps the delivery readable at exactly
    // the limit.
    answer("/api/landscape", 200, kLandscape + std::string(1000 - kLandscape.size(), ' '));
    EXPECT_EQ(small.landscape().json.size(), 1000u);
}

// Per-operation timeouts and the body cap. The limits() call shows that a client built without
// limits uses these same defaults.
TEST(CoreClientDefaults, ProtocolTimeoutsAndLimits) {
    CoreClientLimits limits;
    EXPECT_EQ(limits.collect, 60s);
    EXPECT_EQ(limits.inspect, 10s);
    EXPECT_EQ(limits.today, 20s);
    EXPECT_EQ(limits.log, 20s);
    EXPECT_EQ(limits.activity, 90s);
    EXPECT_EQ(limits.sources, 10s);
    EXPECT_EQ(limits.landscape, 60s);
    EXPECT_EQ(limits.maxBodyBytes, 256u * 1024 * 1024);
    EXPECT_EQ(CoreClient("http://127.0.0.1:1").limits().landscape, 60s);
    EXPECT_EQ(CoreClient::sessionTimeout, 120s);
    EXPECT_EQ(CoreProbe::scanTimeout, 500ms);
    EXPECT_EQ(CoreProbe::watchTimeout, 1s);
    EXPECT_EQ(CoreProbe::stateTimeout, 60s);
    EXPECT_EQ(CoreClient::landscapeContract, "tarsel.landscape");
    EXPECT_EQ(CoreClient::landscapeVersion, 1);
}

// compatible requires the key "tarsel.landscape", matched case-sensitively, with value 1; extra
// keys do not matter.
TEST(CoreClientCompatible, NeedsTheLandscapeContractAtVersionOne) {
    struct Row {
        const char *contract;
        bool compatible;
    };
    std::vector<Row> rows{
        {"{}", false},
        {R"({"tarsel.landscape": 2})", false},
        {R"({"tarsel.landscape": 0})", false},
        {R"({"Tarsel.Landscape": 1})", false},
        {R"({"other": 1})", false},
        {R"({"tarsel.landscape": 1, "other": 3})", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.contract);
        EXPECT_EQ(CoreClient::compatible(decodeBody<CoreHealth>(healthBody(row.contract))), row.compatible);
    }
}

// ------------------------------------------------------- transport behaviour

CoreTransportError::Reason transportReason(const std::function<void()> &call) {
    // Returns the transport reason. Other exception types propagate.
    try {
        call();
    } catch (const CoreTransportError &e) {
        return e.reason();
    }
    // If nothing was thrown, the failure is recorded here and "failed" is returned only to give
    // the function a value.
    ADD_FAILURE() << "no transport error";
    return CoreTransportError::Reason::failed;
}

TEST_F(CoreClientTest, AnAnswerThatNeverComesTimesOut) {
    // With a 1 s timeout, the held request must end as timedOut.
    hang("/api/health");
    EXPECT_EQ(transportReason([&] { client.health(1s); }), CoreTransportError::Reason::timedOut);
}

TEST(CoreClientTimeouts, ASlowButSteadyAnswerIsNotCutOff) {
    // Data keeps coming for longer than the timeout: an idle limit must let it finish.
    LoopbackServer server([](httplib::Server &s, LoopbackServer &) {
        s.Get("/api/health", [](const httplib::Request &, httplib::Response &response) {
            auto body = std::make_shared<std::string>(healthBody());
            response.set_chunked_content_provider(
                "application/json", [body](size_t offset, httplib::DataSink &sink) {
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    // The first chunk goes out at once. Every later chunk waits 30 ms, so data
                    // never stops for as long as the timeout.
                    std::this_thread::sleep_for(std::chrono::milliseconds(offset == 0 ? 0 : 30));
                    // Two bytes per chunk; the final chunk may be one byte.
                    std::size_t n = std::min<std::size_t>(2, body->size() - offset);
                    sink.write(body->data() + offset, n);
                    return true;
                });
        });
    });
    CoreClient client(server.base());
    // About 2.3 s of steady trickle against a 1 s idle timeout.
    EXPECT_EQ(client.health(1s).pid, 77);
}

TEST_F(CoreClientTest, StopTokenEndsAHangingRequest) {
    hang("/api/today");
    // The promise carries the reason out of the worker thread.
    std::promise<CoreTransportError::Reason> result;
    // Declared after result, so the jthread is stopped and joined before the promise it writes to
    // is destroyed.
    std::jthread worker([&](std::stop_token stop) {
        result.set_value(transportReason([&] { client.today(stop); }));
    });
    // Waiting until the request reaches the server makes this test cancel a request in flight, not
    // one that was never sent.
    ASSERT_TRUE(server.waitForRequests(1));
    worker.request_stop();
    auto reason = result.get_future();
    // today's own timeout is 20 s: only the stop token can end it this soon.
    ASSERT_EQ(reason.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reason.get(), CoreTransportError::Reason::cancelled);
}

// A token that is already stopped must end every operation as cancelled before anything is sent,
// and the probe must answer false without a request.
TEST_F(CoreClientTest, AStoppedTokenSendsNothing) {
    answer("/api/today", 200, kToday);
    std::stop_source source;
    source.request_stop();
    for (const auto &[name, operation] : allOperations()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(transportReason([&] { operation(client, source.get_token()); }),
                  CoreTransportError::Reason::cancelled);
    }
    EXPECT_TRUE(server.seen().empty());
    EXPECT_FALSE(CoreProbe::machine(server.base(), source.get_token()));
    EXPECT_TRUE(server.seen().empty());
}

TEST(CoreClientTransport, AClosedPortIsUnreachable) {
    std::string base;
    {
        // The server lives only inside this block, so its port no longer accepts connections
        // afterwards.
        LoopbackServer gone([](httplib::Server &, LoopbackServer &) {});
        base = gone.base();
    }
    CoreClient client(base);
    EXPECT_EQ(transportReason([&] { client.health(2s); }), CoreTransportError::Reason::unreachable);
    try {
        client.health(2s);
    } catch (const CoreTransportError &e) {
        // The error's text must not be empty.
        EXPECT_STRNE(e.what(), "");
    }
}

// Answers every connection with fixed bytes and closes it: for answers no HTTP
// server library would send.
class RawServer {
public:
    // The zeroed address asks for port 0, letting the kernel choose a port, and getsockname reads
    // the chosen one back.
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("raw server could not listen");
        port_ = ntohs(address.sin_port);
        // Started last, once listener_ and port_ are set, because serve reads them.
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~RawServer() {
        // The thread is stopped and joined before the listener closes, so serve never polls a
        // closed descriptor.
        thread_.request_stop();
        thread_.join();
        close(listener_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd ready{listener_, POLLIN, 0};
            // The 20 ms poll timeout lets the loop notice a stop request within about 20 ms even
            // when no client connects.
            if (poll(&ready, 1, 20) <= 0) continue;
            int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            std::string request;
            char buffer[1024];
            // Reads only until the end of the headers, or until the peer closes. The request is
            // then discarded.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            (void)!send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            // Closing right after the reply is what leaves the first reply's body short of its 500
            // announced bytes.
            close(connection);
        }
    }

    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    std::jthread thread_;
};

// A truncated body, a reply that is not HTTP, and an empty reply all become "failed", and the
// probe says no to each.
TEST(CoreClientTransport, BrokenAnswersAreTransportErrors) {
    std::vector<std::string> replies{
        // The body ends long before its announced length.
        "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nContent-Type: application/json\r\n\r\n{\"pid\": 1",
        // Not HTTP at all.
        "garbage that is not a status line\r\n\r\n",
        // Nothing.
        "",
    };
    for (const auto &reply : replies) {
        SCOPED_TRACE(reply.substr(0, 30));
        RawServer server(reply);
        CoreClient client(server.base());
        EXPECT_EQ(transportReason([&] { client.health(2s); }), CoreTransportError::Reason::failed);
        EXPECT_FALSE(CoreProbe::machine(server.base()));
    }
}

TEST(CoreClientTransport, OnlyHttpBasesAreSpoken) {
    // A file URL is refused as failed. A base that is no URL still throws a transport error,
    // though its reason is left open.
    CoreClient file("file:///etc/hostname");
    EXPECT_EQ(transportReason([&] { file.today(); }), CoreTransportError::Reason::failed);
    CoreClient nonsense("not a url at all");
    EXPECT_THROW(nonsense.today(), CoreTransportError);
}

// Sets proxy variables to a dead loopback address for the test's duration.
class DeadProxyEnvironment {
public:
    // Saves each variable, or the fact that it was unset, and then points it at port 9 on
    // loopback. no_proxy is cleared so it cannot exempt loopback from the proxy.
    DeadProxyEnvironment() {
        for (const char *name : kNames) {
            const char *value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            setenv(name, "http://127.0.0.1:9", 1);
        }
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
    }
    // Puts back each saved value and unsets any that were absent.
    ~DeadProxyEnvironment() {
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    static constexpr const char *kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A client that honoured the proxy variables would fail against the dead proxy. Two seen requests
// prove both calls went straight to the server.
TEST_F(CoreClientTest, NoProxyIsUsedEvenWhenTheEnvironmentNamesOne) {
    answer("/api/today", 200, kToday);
    answer("/api/detail", 200, R"({"events": [], "type": "machine"})");
    DeadProxyEnvironment proxy;
    EXPECT_NO_THROW(client.today());
    EXPECT_TRUE(CoreProbe::machine(server.base()));
    EXPECT_EQ(server.seen().size(), 2u);
}

// Six threads make five calls each, giving 30. Odd threads call today and even threads call
// health.
TEST_F(CoreClientTest, OneClientServesManyThreadsAtOnce) {
    answer("/api/today", 200, kToday);
    answer("/api/health", 200, healthBody());
    std::atomic<int> answered{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 5; ++i) {
                    if (t % 2) {
                        if (client.today().headline == "h") ++answered;
                    } else if (client.health(2s).pid == 77) {
                        ++answered;
                    }
                }
            });
    }
    // The jthreads joined at the end of the block above, so every increment has landed before this
    // check.
    EXPECT_EQ(answered, 30);
}

// ------------------------------------------------------------------- probes

class CoreProbeTest : public CoreClientTest {};

// machine needs a 200 with an object whose "events" member is present (an array or null) and whose
// type is exactly "machine". stillThere is true for any 200, whatever the body, and false for 404
// and 500.
TEST_F(CoreProbeTest, MachineProbeRecognisesAnOlderCore) {
    struct Row {
        int status;
        std::string body;
        bool machine;
        bool stillThere;
    };
    std::vector<Row> rows{
        {200, R"({"events": [], "type": "machine", "id": "probe"})", true, true},
        {200, R"({"events": null, "type": "machine"})", true, true},
        {200, R"({"type": "machine"})", false, true},
        {200, R"({"events": [], "type": "Machine"})", false, true},
        {200, R"({"events": [], "type": 1})", false, true},
        {200, R"({"events": []})", false, true},
        {200, R"([{"events": [], "type": "machine"}])", false, true},
        {200, "garbage", false, true},
        {404, R"({"events": [], "type": "machine"})", false, false},
        {500, "", false, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
        answer("/api/detail", row.status, row.body);
        EXPECT_EQ(CoreProbe::machine(server.base()), row.machine);
        EXPECT_EQ(CoreProbe::stillThere(server.base()), row.stillThere);
    }
    // Both probes send a fixed target, without the client header that CoreClient operations send.
    for (const auto &seen : server.seen()) {
        EXPECT_EQ(seen.target, "/api/detail?type=machine&id=probe");
        EXPECT_FALSE(seen.hasHeader("X-Tarsel-Client"));
    }
}

// storePath returns the value only when it is a string under a "store" object; every other shape
// gives none.
TEST_F(CoreProbeTest, StorePathReadsTheStateAnswer) {
    struct Row {
        std::string body;
        std::optional<std::string> path;
    };
    std::vector<Row> rows{
        {R"({"store": {"path": "/home/ada/.tarsel/events.db", "size": 3}})", "/home/ada/.tarsel/events.db"},
        {R"({"store": {"path": 5}})", std::nullopt},
        {R"({"store": {"file": "/x"}})", std::nullopt},
        {R"({"store": "/x"})", std::nullopt},
        {R"({"path": "/x"})", std::nullopt},
        {"[]", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.body);
        answer("/api/state", 200, row.body);
        EXPECT_EQ(CoreProbe::storePath(server.base()), row.path);
    }
    for (const auto &seen : server.seen()) {
        EXPECT_EQ(seen.target, "/api/state");
        EXPECT_FALSE(seen.hasHeader("X-Tarsel-Client"));
    }
}

TEST(CoreClientIPv6, SpeaksToTheIPv6Loopback) {
    LoopbackServer server(
        [](httplib::Server &s, LoopbackServer &) {
            s.Get("/api/health", [](const httplib::Request &, httplib::Response &response) {
                response.set_content(healthBody(), "application/json");
            });
            s.Get("/api/detail", [](const httplib::Request &, httplib::Response &response) {
                response.set_content(R"({"events": [], "type": "machine"})", "application/json");
            });
        },
        "::1");
    // A negative port means no IPv6 loopback could be bound on this host.
    if (server.port() < 0) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(CoreClient(server.base()).health(2s).pid, 77);
    EXPECT_TRUE(CoreProbe::machine(server.base()));
}

TEST_F(CoreProbeTest, ProbesOfAnAbsentOrSilentCoreSayNo) {
    hang("/api/detail");
    // With the detail path held, the 500 ms timeout ends the probe with false rather than an
    // exception.
    EXPECT_FALSE(CoreProbe::machine(server.base(), {}, 500ms));
    std::string closed;
    {
        LoopbackServer gone([](httplib::Server &, LoopbackServer &) {});
        closed = gone.base();
    }
    // Against a port where nothing listens, both probes answer "no" instead of throwing.
    EXPECT_FALSE(CoreProbe::machine(closed));
    EXPECT_FALSE(CoreProbe::storePath(closed));
}

}  // namespace
}  // namespace tarsel
