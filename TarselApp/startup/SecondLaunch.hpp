#pragma once
// One Tarsel per user: a second plain launch hands itself to the instance already
// running and ends, so a click on the launcher raises the window instead of starting
// a second Core beside the first.
//
// The running instance listens on a per-user local socket named after the
// application id. On each connection it sends its pid at once; a client that then
// sends exactly "activate\n" gets the window raised (onActivate) and "activated\n"
// back. Anything else, or more than a short line, closes the connection unanswered,
// so nothing reaching the socket can make the instance do more than raise itself.
//
// The second launch learns the running instance's pid from the socket's peer
// credentials (so it can report it even when that instance is stuck), prints and logs
// its line, asks for activation and waits at most 3.0 s for the answer. Whether or not
// the answer comes, it ends with status 0: an instance that does not answer is left
// alone. A socket file nobody listens on is stale and does not count.
//
// The client side uses plain POSIX sockets because it runs before any Qt application
// object exists.
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

class QLocalServer;

namespace tarsel {

inline constexpr char kApplicationId[] = "org.tarsel.Tarsel";
inline constexpr std::chrono::milliseconds kHandOffWait{3000};

// $XDG_RUNTIME_DIR/org.tarsel.Tarsel when XDG_RUNTIME_DIR is absolute; otherwise the
// same name inside <temp>/org.tarsel.Tarsel-<uid>, a directory made owner-only.
// Empty when no private directory can be had (say, that one belongs to someone
// else): then there is neither hand-off nor listening.
QString secondLaunchSocketPath();

struct HandOff {
    // End the process now with status 0; nothing else of the launch runs.
    bool handedOff = false;
    std::optional<pid_t> runningPid;
    // The running instance confirmed the activation within the wait.
    bool answered = false;
};

// Before the application object exists. No hand-off when any argument after the
// program path begins with "--", when TARSEL_SEPARATE_INSTANCE is "1", or when no
// instance of this user listens. On a hand-off prints and logs (appLogPath()) "second
// launch (pid P) handed to the running Tarsel (pid Q)".
HandOff tryHandOff(const QStringList &arguments, const QString &socketPath = secondLaunchSocketPath(),
                   std::chrono::milliseconds wait = kHandOffWait);

// The first instance's side; lives as long as the application (the socket file goes
// with it). Needs a running Qt event loop to answer.
class SecondLaunchListener {
public:
    explicit SecondLaunchListener(std::function<void()> onActivate);
    ~SecondLaunchListener();
    SecondLaunchListener(const SecondLaunchListener &) = delete;
    SecondLaunchListener &operator=(const SecondLaunchListener &) = delete;

    // Removes a stale socket file and listens. False when the path is empty, another
    // instance answers there (it is not taken over), or listening fails.
    bool listen(const QString &socketPath = secondLaunchSocketPath());
    bool isListening() const;

private:
    std::function<void()> onActivate_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace tarsel
