#pragma once
// Publishes the Core's display endpoint over DNS-SD (Avahi) so that paired phones
// find it on the local network: "_tarsel-display._tcp" in "local", named "tarsel-"
// and the first ten characters of the Core's id, at the endpoint's port, with the
// TXT keys "id", "pv" and "lv" (the versions as decimal text). Nothing secret is
// advertised: no pin, no control URL, no token.
//
// The Avahi client runs on a threaded poll of its own and is created so that it
// does not fail without a daemon: it publishes when the daemon appears, publishes
// again when the daemon comes back after a restart, and re-registers under Avahi's
// alternative name when another host holds the name. Publishing errors are not
// reported; the service then simply stays unpublished. A port outside 1-65535 is
// never published.
#include <cstdint>
#include <string>
#include <vector>

#include "CoreDiscovery.hpp"

typedef struct AvahiThreadedPoll AvahiThreadedPoll;
typedef struct AvahiClient AvahiClient;
typedef struct AvahiEntryGroup AvahiEntryGroup;

namespace tarsel {

class DisplayAdvertisement {
public:
    static constexpr const char *serviceType = "_tarsel-display._tcp";
    static constexpr const char *domain = "local";

    explicit DisplayAdvertisement(const DisplayEndpoint &endpoint);
    // Withdraws the service.
    ~DisplayAdvertisement();
    DisplayAdvertisement(const DisplayAdvertisement &) = delete;
    DisplayAdvertisement &operator=(const DisplayAdvertisement &) = delete;

    // Withdraws the service and ends the Avahi client; nothing is published after it.
    void stop();

    // "tarsel-" + the first 10 characters (not bytes) of the id, all of it when shorter.
    static std::string serviceName(const std::string &coreId);
    // The TXT record as key=value strings, in publishing order.
    static std::vector<std::string> txtRecord(const DisplayEndpoint &endpoint);

private:
    friend struct AvahiCallbacks;
    void connect();
    void publish();

    std::string name_;
    std::uint16_t port_ = 0;
    std::vector<std::string> txt_;
    // Owned by the poll thread while it runs.
    AvahiThreadedPoll *poll_ = nullptr;
    AvahiClient *client_ = nullptr;
    AvahiEntryGroup *group_ = nullptr;
};

}  // namespace tarsel
