/*
 * Turns each display control call into one HTTP request against the endpoint's control URL and one
 * checked answer. Each public method builds a Call naming its pairing step, method, path and the
 * single status that counts. It hands that Call to perform, which sends the request with the
 * bearer token and turns transport failures, cancellation and any other status into a
 * DisplayControlError carrying that step. decodeAnswer then parses the body, so an unreadable body
 * fails the same step.
 */
#include "DisplayControlClient.hpp"

#include <utility>

#include "CoreClient.hpp"
#include "CoreHttp.hpp"

namespace tarsel {
namespace {

// One request's description: the step reported on failure (none for a frame post), the HTTP
// method, the path appended to the control URL, and the only status accepted as success.
struct Call {
    std::optional<PairingError> step;
    const char *method;
    std::string path;
    long success;
};

template <class Body>
Body decodeAnswer(const Call &call, const http::Response &response) {
    try {
        return decodeBody<Body>(response.body);
    } catch (const std::exception &e) {
        // The parser's message is kept but prefixed with the path and tied to the step, so callers
        // see one exception type whatever failed.
        throw DisplayControlError(call.step, call.path + " answered an unreadable body: " + e.what());
    }
}

// Sends one control request; anything but the expected status is the step's failure.
// The token goes only into the header, never into an error text.
http::Response perform(const DisplayEndpoint &endpoint, std::chrono::milliseconds timeout, const Call &call,
                       std::string_view body, std::stop_token stop) {
    http::Request request;
    // The control URL followed directly by the path: no normalising of either.
    request.url = endpoint.controlUrl + call.path;
    request.headers = {"Authorization: Bearer " + endpoint.controlToken};
    if (!body.empty()) request.headers.push_back("Content-Type: application/json");
    request.timeout = timeout;
    // The answer's body limit handed to the transport: 4 << 20, that is 4194304 bytes.
    request.maxBodyBytes = std::size_t{4} << 20;
    http::Response response;
    try {
        response = http::send(call.method, request, body, stop);
    } catch (const CoreTransportError &e) {
        // Only a transport failure whose reason is cancellation is marked cancelled, so callers
        // can tell a stop from a real failure.
        bool cancelled = e.reason() == CoreTransportError::Reason::cancelled;
        throw DisplayControlError(call.step, call.path + ": " + e.what(), cancelled);
    } catch (const CoreClientError &e) {
        throw DisplayControlError(call.step, call.path + ": " + e.what());
    }
    // A stop requested while the send still returned normally is reported as a cancellation, so
    // the late answer is not used.
    if (stop.stop_requested()) throw DisplayControlError(call.step, "the request was cancelled", true);
    // Exactly one status succeeds: a 200 to the grant POST, which expects 201, is a failure of the
    // grant step.
    if (response.status != call.success)
        throw DisplayControlError(call.step, call.path + " answered status " + std::to_string(response.status));
    return response;
}

}  // namespace

DisplayControlClient::DisplayControlClient(DisplayEndpoint endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout) {}

std::string DisplayControlClient::revokePath(std::string_view deviceId) {
    // For example, "../grants" becomes "/v1/displays/..%2Fgrants": the dots are unreserved and
    // stay, while the slash is encoded.
    return "/v1/displays/" + http::percentEncode(deviceId);
}
GrantResponse DisplayControlClient::createGrant(std::stop_token stop) const {
    Call call{PairingError::grant, "POST", "/v1/grants", 201};
    return decodeAnswer<GrantResponse>(call, perform(endpoint_, timeout_, call, {}, stop));
}

DisplaysResponse DisplayControlClient::displays(std::stop_token stop) const {
    Call call{PairingError::displays, "GET", "/v1/displays", 200};
    return decodeAnswer<DisplaysResponse>(call, perform(endpoint_, timeout_, call, {}, stop));
}

void DisplayControlClient::revoke(std::string_view deviceId, std::stop_token stop) const {
    Call call{PairingError::revoke, "DELETE", revokePath(deviceId), 200};
    // Revoke's answer body is never read; the status check alone decides.
    perform(endpoint_, timeout_, call, {}, stop);
}

FrameAccepted DisplayControlClient::postFrame(const DisplayFrame &frame, std::stop_token stop) const {
    Call call{std::nullopt, "POST", "/v1/frames", 202};
    // A frame post has no pairing step, so its errors carry none; the frame is encoded as the JSON
    // body.
    return decodeAnswer<FrameAccepted>(call, perform(endpoint_, timeout_, call, encodeBody(frame), stop));
}

}  // namespace tarsel
