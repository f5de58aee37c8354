/*
 * Keeps the process-wide reduce-motion answer: an environment override, plus the desktop's
 * animation setting. That setting is read once over the session bus when the single instance is
 * built, then followed through the portal's SettingChanged signal. changed fires only when the
 * combined answer flips.
 */
#include "view/ReduceMotion.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QtGlobal>

namespace tarsel {

namespace {
const char *portalService = "org.freedesktop.portal.Desktop";
const char *portalPath = "/org/freedesktop/portal/desktop";
const char *settingsInterface = "org.freedesktop.portal.Settings";
const char *group = "org.gnome.desktop.interface";
const char *key = "enable-animations";

// The portal wraps the value in one or two variants depending on its version.
bool boolFrom(QVariant value, bool fallback) {
    // Unwraps nested QDBusVariant layers until a plain value is left.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    // A value that is not a bool gives the fallback; callers pass true, so animations stay on.
    return value.typeId() == QMetaType::Bool ? value.toBool() : fallback;
}
}  // namespace

ReduceMotion &ReduceMotion::shared() {
    // Created on the first call and never deleted.
    static ReduceMotion *instance = new ReduceMotion;
    return *instance;
}

ReduceMotion::ReduceMotion() {
    // Only exactly "1" forces reduced motion.
    forced_ = qEnvironmentVariable("TARSEL_REDUCE_MOTION") == "1";
    auto bus = QDBusConnection::sessionBus();
    // Without a session bus animations_ stays true, so only the environment decides.
    if (!bus.isConnected()) return;
    // A plain call with a short timeout: no introspection, and a missing portal answers at once.
    auto read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, "Read");
    read << QString(group) << QString(key);
    // Blocks for at most 500 ms.
    const QDBusMessage reply = bus.call(read, QDBus::Block, 500);
    // An error reply or an empty answer keeps the default.
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        animations_ = boolFrom(reply.arguments().first(), true);
    bus.connect(portalService, portalPath, settingsInterface, "SettingChanged", this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
}

void ReduceMotion::settingChanged(const QString &changedGroup, const QString &changedKey, const QDBusVariant &value) {
    // Every other portal setting is ignored.
    if (changedGroup != group || changedKey != key) return;
    const bool before = enabled();
    animations_ = boolFrom(value.variant(), true);
    if (enabled() != before) emit changed(enabled());
}

}  // namespace tarsel
