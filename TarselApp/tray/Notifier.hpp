#pragma once
// Turns the notice policy's decisions into desktop notifications over the session
// bus (org.freedesktop.Notifications), remembers whether the user wants them (the
// stored `notifications` preference), and writes one line to the shared log for every
// notice posted or not delivered.
//
// On this desktop "may Tarsel notify" is whether a notification service answers
// GetServerInformation; "never asked" is the preference being absent. Every call on
// the bus is asynchronous, so a slow or missing service never holds the main thread.
// A notice with the id of one still on screen replaces it (replaces_id); every notice
// is quiet (suppress-sound); bodies are escaped when the server reads markup; the
// default action (a click on the notification) calls `onActivate`.
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FeedReading.hpp"
#include "Notice.hpp"
#include "NoticePolicy.hpp"
#include "records/CoreObservation.hpp"

class QDBusPendingCallWatcher;

namespace tarsel {

class Notifier : public QObject {
    Q_OBJECT
public:
    using Log = std::function<void(const QString &)>;
    using Completion = std::function<void(bool)>;

    static constexpr const char *preferenceKey = "notifications";

    // `log` takes one line for the shared log.
    explicit Notifier(Log log, QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~Notifier() override;

    NoticePolicy policy;
    // The default action of a posted notice.
    std::function<void()> onActivate;

    // Once at launch: asks whether Tarsel may notify when the user was never asked,
    // unless the run is scripted (any "--" argument) or TARSEL_NO_PROMPTS is "1".
    // `completion` receives the answer when there was a question.
    void start(const QStringList &arguments, Completion completion);
    // The menu item: off at once; on once the desktop has answered.
    void setEnabled(bool on, Completion completion);
    // The stored preference; absent counts as off.
    bool enabled() const { return enabled_; }

    // After every health tick. The policy advances whether or not anything is posted.
    void consider(const FeedReading &reading, const std::optional<CoreObservation> &observation);
    void consider(const FeedReading &reading, const std::optional<CoreObservation> &observation, double now,
                  std::chrono::system_clock::time_point wall);

private slots:
    void actionInvoked(uint id, const QString &key);
    void notificationClosed(uint id, uint reason);

private:
    void post(const Notice &notice);
    void askCapabilities();
    void send(const Notice &notice);
    void store(bool on);
    void forgetServer();

    Log log_;
    QDBusConnection bus_;
    bool enabled_ = false;
    std::optional<QStringList> capabilities_;
    bool askingCapabilities_ = false;
    std::vector<Notice> waiting_;
    std::map<std::string, uint> shown_;  // notice id -> the server's id
};

}  // namespace tarsel
