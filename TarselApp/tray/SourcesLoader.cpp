#include "tray/SourcesLoader.hpp"

#include <thread>

#include "CoreClient.hpp"

namespace tarsel {

namespace {

struct Loader {
    CurrentClient client;
    std::jthread task;  // assigning a new one stops and joins the old

    void load(StatusItemController::SourcesCompletion done) {
        std::shared_ptr<const CoreClient> current = client ? client() : nullptr;
        if (!current) {
            done(std::nullopt);
            return;
        }
        task = std::jthread([current, done = std::move(done)](std::stop_token stop) {
            std::optional<std::vector<SourceEntry>> list;
            try {
                list = current->sources(stop);
            } catch (...) {
                // Unreadable or unanswered: the submenu keeps saying it is reading.
            }
            if (!stop.stop_requested()) done(std::move(list));
        });
    }
};

}  // namespace

std::function<void(StatusItemController::SourcesCompletion)> sourcesLoader(CurrentClient client) {
    auto loader = std::make_shared<Loader>();
    loader->client = std::move(client);
    return [loader](StatusItemController::SourcesCompletion done) { loader->load(std::move(done)); };
}

}  // namespace tarsel
