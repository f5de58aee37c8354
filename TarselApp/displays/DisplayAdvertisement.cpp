#include "displays/DisplayAdvertisement.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace tarsel {

// Avahi's callbacks, all on the poll thread.
struct AvahiCallbacks {
    static void client(AvahiClient *client, AvahiClientState state, void *data) {
        auto &self = *static_cast<DisplayAdvertisement *>(data);
        // The first call can come from inside avahi_client_new, before it returns.
        self.client_ = client;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self.publish();
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being (re)registered; publish again once it runs.
            if (self.group_) avahi_entry_group_reset(self.group_);
            break;
        case AVAHI_CLIENT_FAILURE:
            // The daemon went away: a new client waits for it to come back.
            if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
                avahi_client_free(client);
                self.client_ = nullptr;
                self.group_ = nullptr;
                self.connect();
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    static void group(AvahiEntryGroup *group, AvahiEntryGroupState state, void *data) {
        auto &self = *static_cast<DisplayAdvertisement *>(data);
        self.group_ = group;
        if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
        char *alternative = avahi_alternative_service_name(self.name_.c_str());
        if (!alternative) return;
        self.name_ = alternative;
        avahi_free(alternative);
        avahi_entry_group_reset(group);
        self.publish();
    }
};

std::string DisplayAdvertisement::serviceName(const std::string &coreId) {
    // Ten characters of UTF-8 text: stop before the eleventh lead byte.
    std::size_t end = 0;
    for (int characters = 0; end < coreId.size(); ++end) {
        const bool lead = (static_cast<unsigned char>(coreId[end]) & 0xC0) != 0x80;
        if (lead && characters++ == 10) break;
    }
    return "tarsel-" + coreId.substr(0, end);
}

std::vector<std::string> DisplayAdvertisement::txtRecord(const DisplayEndpoint &endpoint) {
    return {"id=" + endpoint.coreId, "pv=" + std::to_string(endpoint.protocol),
            "lv=" + std::to_string(endpoint.landscape)};
}

DisplayAdvertisement::DisplayAdvertisement(const DisplayEndpoint &endpoint)
    : name_(serviceName(endpoint.coreId)), txt_(txtRecord(endpoint)) {
    if (endpoint.port < 1 || endpoint.port > 65535) return;
    port_ = static_cast<std::uint16_t>(endpoint.port);
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return;
    connect();
    avahi_threaded_poll_start(poll_);
}

DisplayAdvertisement::~DisplayAdvertisement() { stop(); }

void DisplayAdvertisement::stop() {
    if (!poll_) return;
    // Once the poll thread has ended no callback runs, so the client is ours to free;
    // freeing it withdraws the entry group.
    avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    group_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
}

void DisplayAdvertisement::connect() {
    int error = 0;
    // Without a daemon the client waits in the connecting state instead of failing.
    AvahiClient *client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                           AvahiCallbacks::client, this, &error);
    if (client) client_ = client;
}

void DisplayAdvertisement::publish() {
    if (!client_) return;
    if (!group_) group_ = avahi_entry_group_new(client_, AvahiCallbacks::group, this);
    if (!group_ || !avahi_entry_group_is_empty(group_)) return;
    AvahiStringList *txt = nullptr;
    for (const std::string &entry : txt_) txt = avahi_string_list_add(txt, entry.c_str());
    txt = avahi_string_list_reverse(txt);
    int result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                      name_.c_str(), serviceType, domain, nullptr, port_, txt);
    avahi_string_list_free(txt);
    if (result == AVAHI_ERR_COLLISION) {
        // Taken locally (another service of this host): try the next name.
        char *alternative = avahi_alternative_service_name(name_.c_str());
        if (!alternative) return;
        name_ = alternative;
        avahi_free(alternative);
        publish();
        return;
    }
    if (result == AVAHI_OK) avahi_entry_group_commit(group_);
}

}  // namespace tarsel
