/*
 * Shows a path in the desktop file manager by calling FileManager1.ShowItems on D-Bus without
 * blocking. When there is no bus connection, or the call returns an error (including a timeout),
 * it opens the folder that contains the path instead. Paths are cleaned and made absolute before
 * use.
 */
#include "inspector/FileManagerReveal.hpp"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

namespace tarsel {

QUrl revealedItem(const QString &path) { return QUrl::fromLocalFile(QFileInfo(QDir::cleanPath(path)).absoluteFilePath()); }

QUrl holdingFolder(const QString &path) { return QUrl::fromLocalFile(QFileInfo(QDir::cleanPath(path)).absolutePath()); }

void revealInFileManager(const QString &path, RevealOptions options) {
    // An empty path does nothing, not even the fallback.
    if (path.isEmpty()) return;
    auto fallback = [folder = holdingFolder(path), open = options.openFolder] {
        if (open) open(folder);
        else QDesktopServices::openUrl(folder);
    };
    // A test bus given in the options overrides the session bus.
    const QDBusConnection bus = options.bus ? *options.bus : QDBusConnection::sessionBus();
    if (!bus.isConnected()) return fallback();
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    // The two arguments are a list holding one URL, then an empty startup id.
    call << QStringList{revealedItem(path).toString(QUrl::FullyEncoded)} << QString();
    // The watcher is parented to the application, so it lives past this function and is deleted
    // once it has answered.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, options.timeoutMs), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, fallback] {
        if (watcher->isError()) fallback();
        watcher->deleteLater();
    });
}

}  // namespace tarsel
