#pragma once
// The tray menu's source list, read from the Core the feed is connected to on a thread
// of its own. A newer request cancels the one before it; the last one is cancelled when
// the loader goes.
#include <functional>
#include <memory>

#include "tray/StatusItemController.hpp"

namespace tarsel {

class CoreClient;

using CurrentClient = std::function<std::shared_ptr<const CoreClient>()>;

// A `loadSources` for the status item; with no client it answers none at once.
std::function<void(StatusItemController::SourcesCompletion)> sourcesLoader(CurrentClient client);

}  // namespace tarsel
