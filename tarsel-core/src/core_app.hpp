#pragma once
// The Core as a process: command line, one Core per store (a lock on the store file),
// the announcement line, the discovery file, and a clean end on SIGTERM/SIGINT or,
// with --desktop, when standard input closes.
//
// Command line: [launch-script] [--desktop] [--store PATH] [--port N] [--display-port N].
// The app starts the Core with its launch script's path first; that word is accepted
// and ignored. The store defaults to $TARSEL_STORE, else ~/.tarsel/events.db; the port to
// $TARSEL_CORE_PORT, else an ephemeral one; the display listener's port to
// $TARSEL_DISPLAY_PORT, else the one kept in the store (chosen once). TARSEL_CORE_DEMO=1 adds the demo source.
// When another process holds the store, the Core waits TARSEL_CORE_LOCK_WAIT_MS
// (default 10000) for it to announce itself as a Core before calling it a stranger.
#include <string>
#include <vector>

namespace tarsel::core {

int runCore(const std::vector<std::string> &args);

// Writes `text` to `path` through a temporary file and a rename, with mode 0600.
bool writeFileAtomically(const std::string &path, const std::string &text, std::string &error);

}  // namespace tarsel::core
