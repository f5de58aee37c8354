#pragma once
// Phone displays: the grants the app asks for on the control endpoint, the devices
// that redeemed one (kept in the store, their tokens only as SHA-256), the newest frame
// the app posted, and the display listener: HTTPS on every interface, on a port kept in
// the store, serving only the Display page, the redeem and the frame long poll.
//
// The listener runs from the first grant while a grant is open or a paired display is
// still trusted (not revoked, not expired); a Core nobody paired with listens on
// loopback only. What it serves is the drawing of the FIELD (the engine's residual
// projection and the headline spans), never a name, id, path or observation.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "clock.hpp"
#include "core_service.hpp"
#include "display_tls.hpp"

struct sqlite3;

namespace httplib {
class SSLServer;
}

namespace tarsel::core {

struct DisplayOptions {
    std::string storePath;
    // The listener's port; 0: the one kept in the store, or a free one chosen once and kept.
    int port = 0;
    std::function<std::int64_t()> now = nowMs;  // ms since 1970; the tests' own clock
    int landscapeVersion = 1;
    // How long a frame request waits for a new frame before answering 204.
    std::chrono::milliseconds pollWait{20000};
};

class Displays {
public:
    static constexpr int kProtocol = 1;
    static constexpr std::int64_t kGrantMs = 120 * 1000;
    static constexpr std::int64_t kTrustMs = 30LL * 24 * 3600 * 1000;
    static constexpr std::int64_t kConnectedMs = 5000;
    static constexpr std::size_t kMaxFrameBody = 256 * 1024;

    // Opens the displays kept in the store (which must be writable), the certificate
    // beside it, and starts the listener when a paired display is still trusted.
    // Throws std::runtime_error when any of it cannot be had.
    explicit Displays(DisplayOptions options);
    ~Displays();
    Displays(const Displays &) = delete;
    Displays &operator=(const Displays &) = delete;

    // The discovery file's "display" record.
    nlohmann::json record(const std::string &controlUrl) const;
    // Whether an Authorization header carries this run's control token.
    bool authorized(const std::string &authorization) const;

    // The control endpoint ("/v1").
    Answer grant();
    Answer list();
    Answer revoke(const std::string &deviceId);
    Answer postFrame(const std::string &body);

    // The display side, as the listener serves it.
    Answer redeem(const std::string &body);
    Answer nextFrame(const std::string &authorization, const std::string &after);

    int port() const { return port_; }
    const std::string &pin() const { return cert_->pin(); }
    const std::string &coreId() const { return coreId_; }
    bool listening() const;

private:
    struct Device {
        std::string name, tokenHash;
        std::int64_t pairedAt = 0, expiresAt = 0;
        std::optional<std::int64_t> revokedAt;
        int open = 0;             // frame requests waiting now
        std::int64_t seenAt = 0;  // when its last frame request ended
    };
    bool trusted(const Device &d, std::int64_t now) const { return !d.revokedAt && d.expiresAt > now; }
    Device *deviceFor(const std::string &authorization);  // under mutex_
    std::size_t connected(std::int64_t now) const;        // under mutex_
    // Starts the listener if it is off; false when it cannot listen.
    bool startListener();
    // Stops it when no grant is open and no display is trusted (not under mutex_).
    void tidy();
    void stopListener();
    void exec(const std::string &sql);
    std::string setting(const std::string &key);
    void putSetting(const std::string &key, const std::string &value);

    DisplayOptions options_;
    sqlite3 *db_ = nullptr;
    std::unique_ptr<DisplayCertificate> cert_;
    std::string coreId_, controlToken_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Device> devices_;            // by device id
    std::map<std::string, std::int64_t> grants_;       // secret's SHA-256 → expiry
    std::uint64_t seq_ = 0;
    std::string frame_;                                // the newest frame, as served
    bool stopping_ = false;

    std::mutex dbMutex_;                 // the store's connection, for the displays alone
    mutable std::mutex listenerMutex_;  // starting and stopping the listener
    std::unique_ptr<httplib::SSLServer> listener_;
    std::thread listenThread_;
};

// The first interface that is up with an IPv4 address other than loopback, else 127.0.0.1.
std::string lanAddress();

// The Display page served at "/" of the listener, and the content security policy it
// is served with (its own script and style, and requests to its own origin, only).
const std::string &displayPageHtml();
const std::string &displayPagePolicy();

}  // namespace tarsel::core
