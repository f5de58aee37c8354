/*
 * Drives desktop notifications through asynchronous calls on the freedesktop notification service.
 * start and setEnabled settle the stored preference by asking GetServerInformation, and consider
 * passes each tick to the policy and posts its notices when enabled. Posting first needs the
 * server's capabilities, so notices queue in waiting_ while a single GetCapabilities call is in
 * flight, and send then issues Notify for each. shown_ maps each notice id to the server's id, so
 * a repeated notice replaces its predecessor; the ActionInvoked and NotificationClosed signals
 * read and prune that map. A change of service owner drops both the capabilities and the map.
 */
#include "tray/Notifier.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QSettings>
#include <QTimer>
#include <QVariantMap>

#include "MonotonicClock.hpp"
#include "startup/CommandLine.hpp"

namespace tarsel {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
// Applied to every call below; a service that does not answer within five seconds produces an
// error reply.
constexpr int callTimeoutMs = 5000;

QDBusMessage call(const QString &method) { return QDBusMessage::createMethodCall(service, path, interface, method); }

// Prefers the readable message and falls back to the error name when the message is empty.
QString describe(const QDBusError &error) { return error.message().isEmpty() ? error.name() : error.message(); }

}  // namespace

Notifier::Notifier(Log log, QDBusConnection bus, QObject *parent)
    : QObject(parent), log_(std::move(log)), bus_(std::move(bus)),
      enabled_(QSettings().value(preferenceKey, false).toBool()) {
    // These signals are broadcast for every application's notifications, so the slots below match
    // ids against shown_ before acting.
    bus_.connect(service, path, interface, QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint,QString)));
    bus_.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint,uint)));
    // Another service taking over knows neither our notices nor its predecessor's capabilities.
    auto *watcher = new QDBusServiceWatcher(service, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &Notifier::forgetServer);
}

Notifier::~Notifier() = default;

void Notifier::start(const QStringList &arguments, Completion completion) {
    if (anyDoubleDash(arguments) || promptsDisabled()) return;
    // A stored answer, whether on or off, means the user was already asked; only a missing key
    // leads on to the question.
    if (QSettings().contains(preferenceKey)) return;
    // Asked from the event loop, once the launch has finished and the log has its writer.
    QTimer::singleShot(0, this, [this, completion = std::move(completion)]() mutable {
        if (log_) log_(QStringLiteral("asking the desktop whether Tarsel may notify"));
        setEnabled(true, std::move(completion));
    });
}

void Notifier::store(bool on) {
    enabled_ = on;
    QSettings().setValue(preferenceKey, on);
}

void Notifier::setEnabled(bool on, Completion completion) {
    // Turning off needs no service, so it is stored and reported at once.
    if (!on) {
        store(false);
        if (completion) completion(false);
        return;
    }
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call(QStringLiteral("GetServerInformation")), callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, completion = std::move(completion)](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                const QDBusPendingReply<QString, QString, QString, QString> reply = *w;
                // Any error, a timeout included, counts as notifications being unavailable; the
                // four returned strings are not read.
                const bool allowed = !reply.isError();
                store(allowed);
                if (!allowed && log_)
                    log_(QStringLiteral("notifications not available on this desktop: ") + describe(reply.error()));
                if (completion) completion(allowed);
            });
}

void Notifier::consider(const FeedReading &reading, const std::optional<CoreObservation> &observation) {
    consider(reading, observation, monotonicSeconds(), std::chrono::system_clock::now());
}

void Notifier::consider(const FeedReading &reading, const std::optional<CoreObservation> &observation, double now,
                        std::chrono::system_clock::time_point wall) {
    // Asked before the enabled check; returning first would leave the policy's state behind the
    // ticks.
    const std::vector<Notice> notices = policy.notices(reading, observation, now, wall);
    if (!enabled_) return;
    for (const Notice &notice : notices) post(notice);
}

void Notifier::post(const Notice &notice) {
    if (capabilities_) {
        send(notice);
        return;
    }
    // Whether bodies are markup decides how they are written, so that is asked first.
    waiting_.push_back(notice);
    askCapabilities();
}

void Notifier::askCapabilities() {
    // At most one GetCapabilities call is in flight; later posts only join waiting_ and go out
    // when that call answers.
    if (askingCapabilities_) return;
    askingCapabilities_ = true;
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call(QStringLiteral("GetCapabilities")), callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        askingCapabilities_ = false;
        const QDBusPendingReply<QStringList> reply = *w;
        // Without an answer the notices still go out, as plain text; Notify reports the failure.
        if (!reply.isError()) capabilities_ = reply.value();
        std::vector<Notice> notices;
        notices.swap(waiting_);
        // After a failed call capabilities_ holds an empty list only while these notices are sent,
        // which turns markup off, and is reset afterwards so the next post asks the server again.
        const bool unknown = !capabilities_;
        if (unknown) capabilities_ = QStringList();
        for (const Notice &notice : notices) send(notice);
        if (unknown) capabilities_.reset();
    });
}

void Notifier::send(const Notice &notice) {
    const QString title = QString::fromStdString(notice.title);
    const QString body = QString::fromStdString(notice.body);
    const bool markup = capabilities_ && capabilities_->contains(QStringLiteral("body-markup"));
    const auto known = shown_.find(notice.id);
    // Zero asks the server for a new notification; a known id replaces the one still shown, e.g. a
    // second notice with the same id reuses server id 7.
    const uint replaces = known == shown_.end() ? 0 : known->second;

    QVariantMap hints;
    hints.insert(QStringLiteral("suppress-sound"), true);
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("org.tarsel.Tarsel"));
    QDBusMessage message = call(QStringLiteral("Notify"));
    // Notify takes app name, replaces id, icon, summary, body, actions as key/label pairs, hints
    // and an expiry, where -1 leaves the timeout to the server.
    message << QStringLiteral("Tarsel") << replaces << QStringLiteral("org.tarsel.Tarsel") << title
            << (markup ? body.toHtmlEscaped() : body) << QStringList{QStringLiteral("default"), QStringLiteral("Show FIELD")}
            << hints << int(-1);

    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, notice, title, body](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            if (log_) log_(QStringLiteral("notification not delivered: ") + describe(reply.error()));
            return;
        }
        // Recorded only on success, so a failed delivery leaves any earlier mapping for this
        // notice id in place.
        shown_[notice.id] = reply.value();
        if (log_) log_(QStringLiteral("notified \u00b7 ") + title + QStringLiteral(" \u2014 ") + body);
    });
}

void Notifier::actionInvoked(uint id, const QString &key) {
    // Only the default action, a click on the notification itself, activates; other action keys
    // are ignored.
    if (key != QLatin1String("default")) return;
    // Ids belonging to other applications' notifications find no entry and do nothing.
    for (const auto &[notice, shown] : shown_) {
        if (shown == id) {
            if (onActivate) onActivate();
            return;
        }
    }
}

void Notifier::notificationClosed(uint id, uint) {
    for (auto it = shown_.begin(); it != shown_.end(); ++it) {
        if (it->second == id) {
            // Forgetting a closed notification makes the next notice with that id open a fresh one
            // instead of replacing one already gone.
            shown_.erase(it);
            return;
        }
    }
}

void Notifier::forgetServer() {
    capabilities_.reset();
    shown_.clear();
}

}  // namespace tarsel
