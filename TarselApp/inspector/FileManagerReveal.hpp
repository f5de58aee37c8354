#pragma once
// Shows a file or folder in the desktop's file manager: asks
// org.freedesktop.FileManager1.ShowItems on the session bus, and when no file manager
// answers in time (or there is no bus) opens the folder that holds it instead. The path
// travels only as a file URL argument; nothing passes through a shell.
#include <QDBusConnection>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace tarsel {

struct RevealOptions {
    // The session bus unless another is given (tests bring their own).
    std::optional<QDBusConnection> bus;
    int timeoutMs = 2000;
    // Opens the holding folder; QDesktopServices::openUrl unless another is given.
    std::function<void(const QUrl &folder)> openFolder;
};

// Returns at once; the answer, or the fallback, comes later on the main thread.
void revealInFileManager(const QString &path, RevealOptions options = {});

// The file URL the file manager is given, and the folder the fallback opens.
QUrl revealedItem(const QString &path);
QUrl holdingFolder(const QString &path);

}  // namespace tarsel
