#pragma once
// A desktop notification service of the test's own, on a bus of the test's own: it owns
// org.freedesktop.Notifications, answers GetServerInformation and GetCapabilities,
// records every Notify call (answering fresh ids, or the id it was asked to replace),
// and can send the signals a person's click would. It answers from the thread that
// made it, so tests wait by running that thread's event loop (`spinUntil`).
// Header-only: only tests that link QtDBus include it.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarsel::testing {

// Runs the event loop until `done` answers true or `within` has passed.
inline bool spinUntil(const std::function<bool()> &done, std::chrono::duration<double> within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// A connection of its own to the bus at `address`, named uniquely.
inline QDBusConnection connectTo(const std::string &address) {
    static std::atomic<int> count{0};
    return QDBusConnection::connectToBus(QString::fromStdString(address),
                                         QStringLiteral("tarsel-test-%1").arg(++count));
}

class NotificationService : public QDBusVirtualObject {
public:
    struct Call {
        QString appName;
        uint replacesId = 0;
        QString icon, summary, body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
        uint id = 0;  // what the service answered
    };

    static constexpr const char *path = "/org/freedesktop/Notifications";
    static constexpr const char *interface = "org.freedesktop.Notifications";

    explicit NotificationService(const std::string &address,
                                 QStringList capabilities = {"body", "body-markup", "actions"})
        : connection_(connectTo(address)), capabilities_(std::move(capabilities)) {
        registered_ = connection_.isConnected() &&
                      connection_.registerVirtualObject(path, this, QDBusConnection::SingleNode) &&
                      connection_.registerService(interface);
    }
    ~NotificationService() override {
        connection_.unregisterService(interface);
        connection_.unregisterObject(path);
        QDBusConnection::disconnectFromBus(connection_.name());
    }

    bool registered() const { return registered_; }
    const std::vector<Call> &calls() const { return calls_; }
    // Notify answers this error instead of an id.
    QString failNotifyWith;

    // A click on the notification's body.
    void clickDefault(uint id) { emitSignal("ActionInvoked", {id, QStringLiteral("default")}); }
    // The notification went away (reason 2: dismissed by the user).
    void close(uint id) { emitSignal("NotificationClosed", {id, uint(2)}); }

    QString introspect(const QString &) const override {
        return QStringLiteral(R"(<interface name="org.freedesktop.Notifications">
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface>)");
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        const QString member = message.member();
        if (member == QLatin1String("GetServerInformation")) {
            connection.send(message.createReply(
                QVariantList{QStringLiteral("test-notifications"), QStringLiteral("tarsel"), QStringLiteral("1"),
                             QStringLiteral("1.2")}));
            return true;
        }
        if (member == QLatin1String("GetCapabilities")) {
            connection.send(message.createReply(QVariant(capabilities_)));
            return true;
        }
        if (member == QLatin1String("Notify")) {
            const QVariantList a = message.arguments();
            if (a.size() != 8) {
                connection.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("eight arguments")));
                return true;
            }
            if (!failNotifyWith.isEmpty()) {
                connection.send(message.createErrorReply(QStringLiteral("org.tarsel.Test.Refused"), failNotifyWith));
                return true;
            }
            Call call;
            call.appName = a[0].toString();
            call.replacesId = a[1].toUInt();
            call.icon = a[2].toString();
            call.summary = a[3].toString();
            call.body = a[4].toString();
            call.actions = a[5].toStringList();
            call.hints = qdbus_cast<QVariantMap>(a[6]);
            call.timeout = a[7].toInt();
            call.id = call.replacesId != 0 ? call.replacesId : ++lastId_;
            calls_.push_back(call);
            connection.send(message.createReply(QVariant(call.id)));
            return true;
        }
        return false;
    }

private:
    void emitSignal(const char *name, const QVariantList &arguments) {
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, QString::fromLatin1(name));
        signal.setArguments(arguments);
        connection_.send(signal);
    }

    QDBusConnection connection_;
    QStringList capabilities_;
    bool registered_ = false;
    std::vector<Call> calls_;
    uint lastId_ = 0;
};

}  // namespace tarsel::testing
