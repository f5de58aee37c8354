#pragma once
// The app's side of the Core's display control endpoint: one-time pairing grants,
// the paired displays, revoking them, and the frames the displays draw. Every call
// blocks (run it off the main thread) and can be cancelled through its stop token.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "CoreDiscovery.hpp"
#include "records/DisplayRecords.hpp"

namespace tarsel {

// Why a pairing step failed. None of these is shown to the user by name.
enum class PairingError { grant, qr, displays, revoke };

class DisplayControlError : public std::runtime_error {
public:
    // `step` is the pairing step that failed; a frame post has none.
    DisplayControlError(std::optional<PairingError> step, const std::string &detail, bool cancelled = false)
        : std::runtime_error(detail), step_(step), cancelled_(cancelled) {}
    std::optional<PairingError> step() const noexcept { return step_; }
    // The caller's stop token ended the request: nothing failed.
    bool cancelled() const noexcept { return cancelled_; }

private:
    std::optional<PairingError> step_;
    bool cancelled_;
};

class DisplayControlClient {
public:
    explicit DisplayControlClient(DisplayEndpoint endpoint,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // POST /v1/grants: only 201 with a grant counts.
    GrantResponse createGrant(std::stop_token stop = {}) const;
    // GET /v1/displays: 200 with the list.
    DisplaysResponse displays(std::stop_token stop = {}) const;
    // DELETE /v1/displays/<id>: 200.
    void revoke(std::string_view deviceId, std::stop_token stop = {}) const;
    // POST /v1/frames: 202 with the frame's number and the displays connected.
    FrameAccepted postFrame(const DisplayFrame &frame, std::stop_token stop = {}) const;

    // The revoke request's path: every byte outside RFC 3986's unreserved characters is
    // percent-encoded, so an id such as "../grants" stays one path segment.
    static std::string revokePath(std::string_view deviceId);

    const DisplayEndpoint &endpoint() const noexcept { return endpoint_; }

private:
    DisplayEndpoint endpoint_;
    std::chrono::milliseconds timeout_;
};

}  // namespace tarsel
