#pragma once
// Makes sure the app talks to exactly one suitable Core for its store: attaches to a
// Core named on the command line or already observing the store, refuses to run
// beside an older Core that cannot serve the desktop landscape, and otherwise
// launches the bundled Core, restarts it with a back-off when it dies and stops it
// on quit. Every outcome is one report (a CoreProcessState and maybe a base URL)
// delivered through the main queue in the order reported. Nothing here throws.
//
// Decisions and watches run on their own threads and are cancelled when the
// supervisor is destroyed; the owned Core's exit arrives on its waiter thread.
//
// Choices worth knowing:
// - Only loopback base URLs are ever contacted: a discovery file or announcement
//   naming another host counts as no usable URL, and such a --core-url fails with
//   "does not answer: it is not a loopback http address.".
// - A request for a decision claims it at once, so two requests in a row run one
//   decision however the threads are scheduled.
// - A Core whose first line never comes is forgotten before it is ended: its
//   "did not start" failure stands until the user restarts, instead of being
//   replaced at once by a restart. One whose output ends without a line is left to
//   the restart policy once it exits.
// - A Core's exit is handled only after its launch has read the announcement, so
//   one that says "running" (or why it cannot start) and exits is not a crash.
// - A restart after a crash waits for the decision that launched the crashed Core
//   to finish instead of being dropped.
// - A pid of 0 or below in the discovery file counts as no Core (signal 0 to it
//   would test a whole process group).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreAnnouncement.hpp"
#include "CoreDiscovery.hpp"
#include "CoreProcessState.hpp"
#include "MainQueue.hpp"
#include "RestartPolicy.hpp"

namespace tarsel {

// Every delay the supervisor keeps, and the ports it scans for an older Core.
// The defaults are the product's; tests pass shorter ones and ports of their own.
struct CoreSupervisorTuning {
    using Seconds = std::chrono::duration<double>;

    Seconds healthTimeout{2.0};        // health check of a Core before attaching
    Seconds firstLineTimeout{120.0};   // a launched Core's announcement
    Seconds scanProbeTimeout{0.5};     // machine probe while scanning for an older Core
    Seconds watchProbeTimeout{1.0};    // machine probe while watching one
    Seconds stateTimeout{60.0};        // "/api/state" of a candidate older Core
    Seconds watchInterval{15.0};       // between probes of a known older Core
    Seconds terminateGrace{2.0};       // from SIGTERM to SIGKILL
    RestartPolicy restart{};           // pauses 1, 2, 4, 8, 16 s; the sixth stop in 120 s fails
    std::vector<int> olderCorePorts = {5270, 5271, 5272, 5273, 5274,
                                       5275, 5276, 5277, 5278, 5279};
};

class CoreSupervisor {
public:
    using Seconds = std::chrono::duration<double>;
    using Environment = std::map<std::string, std::string>;
    using DisplayEndpoint = tarsel::DisplayEndpoint;
    using Announce = tarsel::Announce;
    // Where every outcome goes: the state, and the Core's base URL when serving.
    using OnChange = std::function<void(const CoreProcessState &, const std::optional<std::string> &)>;

    // The Core shipped in the app's bundle directory.
    struct Bundled {
        std::filesystem::path node;    // Helpers/tarsel-core
        std::filesystem::path script;  // Resources/core/core-launch
        bool operator==(const Bundled &) const = default;

        // The bundle is the parent of the directory holding this program.
        static std::optional<Bundled> inMainBundle();
        // Present only when the node is an executable file and the script exists.
        static std::optional<Bundled> inBundle(const std::filesystem::path &bundleDir);
    };

    // The judgement of the discovery file.
    struct Existing {
        enum class Kind { attach, none, blocked };
        Kind kind = Kind::none;
        std::string url;  // with `attach`
        bool operator==(const Existing &) const = default;
    };

    using Tuning = CoreSupervisorTuning;

    CoreSupervisor(std::string storePath, std::filesystem::path logURL, std::optional<Bundled> bundled,
                   std::optional<std::string> explicitURL, Environment environment, MainQueue mainQueue,
                   Tuning tuning = {});
    // Cancels running decisions and watches and ends an owned Core still running.
    ~CoreSupervisor();
    CoreSupervisor(const CoreSupervisor &) = delete;
    CoreSupervisor &operator=(const CoreSupervisor &) = delete;

    // TARSEL_STORE when set and not empty, else ~/.tarsel/events.db.
    static std::string defaultStorePath(const Environment &environment);
    // TARSEL_LOG when set and not empty, else $XDG_STATE_HOME/tarsel/core.log,
    // else ~/.local/state/tarsel/core.log.
    static std::filesystem::path defaultLogPath(const Environment &environment);
    // This process's environment, as the Core is launched with it.
    static Environment processEnvironment();

    // Reports `starting` and begins a start decision.
    void start();
    // The user's "Restart Core": clears the crash count; terminates a running owned
    // Core (the restart policy brings it back) or begins a new decision.
    void restart();
    // The feed found the Core unreachable: decide again unless a decision is under
    // way, the app is stopping, or an owned Core is still running.
    void coreUnreachable();
    // Ends the owned Core on quit: closes its input, then SIGTERM after `grace`,
    // then SIGKILL after two seconds more. Blocks until then; nothing starts after it.
    void stop(Seconds grace);

    std::optional<pid_t> ownedPID() const;
    std::optional<double> lastLaunchSeconds() const;
    const std::string &storePath() const;
    const std::filesystem::path &logURL() const;
    // The discovery file's "display" record, when it is there and complete.
    std::optional<DisplayEndpoint> displayEndpoint() const;
    // Appends "[Tarsel app] <ISO 8601 time> <text>" to the shared log.
    void log(std::string_view text) const;
    void setOnChange(OnChange onChange);
    const Tuning &tuning() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// "See " + the log's path + ".", the remedy of most launch failures.
std::string seeLogRemedy(const std::filesystem::path &log);
// A number of seconds as the log writes it: "7.0", "0.5", "2.25".
std::string secondsText(double seconds);
// Whether `url`'s host is a loopback address ("127.x.x.x", "[::1]", "localhost").
bool isLoopbackUrl(std::string_view url);

}  // namespace tarsel
