// The display control client against a real HTTP server on loopback playing the Core's
// "/v1" endpoint: what each request sends, which answers count, and how failures read.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DisplayControlClient.hpp"
#include "support/LoopbackServer.hpp"

namespace tarsel {
namespace {

using testing::LoopbackServer;

// Builds the endpoint every client in these tests uses: server.base() supplies the address the
// requests go to, and "secret-token" is the bearer token that the requests must carry and that
// error messages must never contain.
DisplayEndpoint endpointFor(const LoopbackServer &server) {
    return {1, 1, "core-id", "pin", 7443, server.base(), "secret-token"};
}

// Runs a call that must throw DisplayControlError and returns the PairingError step the error
// reports. A call that returns normally records a test failure and yields nullopt. So when a test
// expects nullopt and passes, the call did throw, just with no step attached.
std::optional<PairingError> failedStep(const std::function<void()> &call) {
    try {
        call();
    } catch (const DisplayControlError &e) {
        // Every failure message is searched for the token, so an error text that echoes the
        // Authorization header fails the test here, whichever step failed.
        EXPECT_EQ(std::string(e.what()).find("secret-token"), std::string::npos) << "the token leaked: " << e.what();
        return e.step();
    }
    // Reached only when call() returned without throwing. A DisplayControlError is caught above,
    // and any other exception type escapes to gtest as an uncaught exception.
    ADD_FAILURE() << "the call did not fail";
    return std::nullopt;
}

// Each handler answers with its success status: 201 for the grant, the default 200 for the list
// and the delete, and 202 for the frame. The four client calls run in this order, and the recorded
// requests are checked afterwards.
TEST(DisplayControl, SendsEachRequestWithTheBearerTokenAndDecodesItsAnswer) {
    LoopbackServer server([](httplib::Server &s, LoopbackServer &) {
        s.Post("/v1/grants", [](const httplib::Request &, httplib::Response &res) {
            res.status = 201;
            res.set_content(R"({"uri":"https://10.0.0.2:7443/#grant=g","payload":{"expires":1700000120000}})",
                            "application/json");
        });
        s.Get("/v1/displays", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(R"({"displays":[{"deviceId":"d1","name":"Phone","pairedAt":5,"expiresAt":9,)"
                            R"("revokedAt":7,"connected":true},{"deviceId":"d2","name":"Tab","pairedAt":6,"expiresAt":10}]})",
                            "application/json");
        });
        s.Delete(R"(/v1/displays/(.+))", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("{}", "application/json");
        });
        s.Post("/v1/frames", [](const httplib::Request &req, httplib::Response &res) {
            res.status = req.body.find(R"("residual":"VFNMUg==")") != std::string::npos ? 202 : 400;
            res.set_content(R"({"seq":4,"connected":2})", "application/json");
        });
    });
    DisplayControlClient client(endpointFor(server));

    EXPECT_EQ(client.createGrant(), (GrantResponse{"https://10.0.0.2:7443/#grant=g", {1700000120000}}));
    DisplaysResponse list = client.displays();
    ASSERT_EQ(list.displays.size(), 2u);
    EXPECT_EQ(list.displays[0], (DisplaysResponse::Display{"d1", "Phone", 5, 9, 7, true}));
    EXPECT_EQ(list.displays[1], (DisplaysResponse::Display{"d2", "Tab", 6, 10, std::nullopt, false}));
    client.revoke("d1");
    // FrameAccepted{4, 2} is read from the answer's "seq" and "connected" fields.
    EXPECT_EQ(client.postFrame({"VFNMUg==", {{"2 RUNNING", false}}, false}), (FrameAccepted{4, 2}));

    // Requests are recorded in arrival order, so seen[0] is the grant POST and seen[3] is the
    // frame POST.
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    for (const auto &request : seen) {
        EXPECT_EQ(request.header("Authorization"), "Bearer secret-token") << request.target;
        EXPECT_FALSE(request.hasHeader("Expect")) << request.target;
    }
    // The pairing requests carry no body, so no type either.
    EXPECT_FALSE(seen[0].hasHeader("Content-Type"));
    // Only the frame post sends a JSON body, so only it names a content type.
    EXPECT_EQ(seen[3].header("Content-Type"), "application/json");
}

// Every handler below answers with something other than what its step requires, and each call must
// fail with its own step.
TEST(DisplayControl, AnythingButTheExpectedAnswerFailsItsStep) {
    LoopbackServer server([](httplib::Server &s, LoopbackServer &) {
        // A grant answered 200 is not a grant.
        s.Post("/v1/grants", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(R"({"uri":"u","payload":{"expires":1}})", "application/json");
        });
        s.Get("/v1/displays", [](const httplib::Request &, httplib::Response &res) {
            // The entry has only a deviceId. Missing fields must fail decoding, reported as the
            // displays step.
            res.set_content(R"({"displays":[{"deviceId":"d"}]})", "application/json");
        });
        s.Delete(R"(/v1/displays/(.+))", [](const httplib::Request &, httplib::Response &res) { res.status = 404; });
        s.Post("/v1/frames", [](const httplib::Request &, httplib::Response &res) { res.status = 413; });
    });
    DisplayControlClient client(endpointFor(server));
    // The grant handler answers with the default 200 rather than 201, so a well-formed body alone
    // must not make the grant succeed.
    EXPECT_EQ(failedStep([&] { client.createGrant(); }), PairingError::grant);
    EXPECT_EQ(failedStep([&] { client.displays(); }), PairingError::displays);
    EXPECT_EQ(failedStep([&] { client.revoke("gone"); }), PairingError::revoke);
    EXPECT_EQ(failedStep([&] { client.postFrame({"VFNMUg==", {}, false}); }), std::nullopt);

    LoopbackServer refusing([](httplib::Server &s, LoopbackServer &) {
        s.Get("/v1/displays", [](const httplib::Request &, httplib::Response &res) { res.status = 401; });
    });
    EXPECT_EQ(failedStep([&] { DisplayControlClient(endpointFor(refusing)).displays(); }), PairingError::displays);

    DisplayEndpoint nobody = endpointFor(server);
    // Points the client at port 1 on loopback, where the test expects nothing to listen. A
    // connection that cannot be made must still be reported as the grant step.
    nobody.controlUrl = "http://127.0.0.1:1";
    EXPECT_EQ(failedStep([&] { DisplayControlClient(nobody).createGrant(); }), PairingError::grant);
}

TEST(DisplayControl, TheRevokePathKeepsTheDeviceIdOneSegment) {
    // Each id is paired with the exact target expected on the wire. Unreserved characters
    // (letters, digits, "-", "_", ".", "~") pass unchanged; everything else, including "/", "?",
    // "#", "%" and the UTF-8 bytes of "é", is percent-encoded, so the id stays a single path
    // segment.
    struct Case {
        std::string id, path;
    } cases[] = {
        {"phone-1", "/v1/displays/phone-1"},
        {"a b", "/v1/displays/a%20b"},
        {"../grants", "/v1/displays/..%2Fgrants"},
        {"x/y?z#w", "/v1/displays/x%2Fy%3Fz%23w"},
        {"100%", "/v1/displays/100%25"},
        {"é", "/v1/displays/%C3%A9"},
        {"A-Z_a.z~0", "/v1/displays/A-Z_a.z~0"},
    };
    LoopbackServer server([](httplib::Server &s, LoopbackServer &) {
        // "(.*)" matches any remainder, so every encoded target reaches this handler, whatever it
        // contains.
        s.Delete(R"(/v1/displays/(.*))", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("{}", "application/json");
        });
        s.Post("/v1/grants", [](const httplib::Request &, httplib::Response &res) { res.status = 500; });
    });
    DisplayControlClient client(endpointFor(server));
    for (const auto &c : cases) {
        // revokePath is checked directly without the network first. The real request's raw target
        // must then match it character for character.
        EXPECT_EQ(DisplayControlClient::revokePath(c.id), c.path);
        client.revoke(c.id);
        EXPECT_EQ(server.seen().back().target, c.path) << "sent as is";
    }
    for (const auto &request : server.seen()) EXPECT_NE(request.path, "/v1/grants");
}

TEST(DisplayControl, CancellingEndsAHangingRequestAsCancelled) {
    LoopbackServer server([](httplib::Server &s, LoopbackServer &self) {
        // The handler calls self.held() and never fills the response. The test relies on this to
        // keep the grant request open until it is cancelled.
        s.Post("/v1/grants", [&self](const httplib::Request &, httplib::Response &) { self.held(); });
    });
    DisplayControlClient client(endpointFor(server));
    std::stop_source stop;
    // Waits until the server has recorded one request before stopping. The stop therefore lands
    // while the request is in flight, not before it starts.
    std::jthread canceller([&] {
        server.waitForRequests(1);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    try {
        client.createGrant(stop.get_token());
        FAIL() << "a cancelled grant returned";
    } catch (const DisplayControlError &e) {
        EXPECT_TRUE(e.cancelled());
        EXPECT_EQ(e.step(), PairingError::grant);
    }
    // The call must end within five seconds of starting, so a client that only gives up on a
    // longer timeout of its own fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tarsel
