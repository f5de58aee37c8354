/*
 * Decides whether an updater is created and, when one is, adds its two menu items and keeps the
 * automatic-check item's mark in step with the controller's setting.
 */
#include "tray/Updates.hpp"

#include <QAction>
#include <QFile>
#include <QMenu>

#include "app/Bundle.hpp"
#include "startup/CommandLine.hpp"

namespace tarsel {

bool Updates::shouldStart(const QString &signingKey, const QStringList &arguments, bool disabled) {
    // A key of whitespace alone counts as no key; all three conditions must hold.
    return !signingKey.trimmed().isEmpty() && !anyDoubleDash(arguments) && !disabled;
}

QString Updates::bundledSigningKey() {
    QFile file(bundleResource(QStringLiteral("update-signing-key")));
    // An absent or unreadable resource reads as no key, which keeps the updater from starting.
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.readAll()).trimmed();
}

Updates::Updates(const QString &signingKey, const QStringList &arguments, Factory factory, QObject *parent)
    : QObject(parent) {
    // Without a factory, or with the gate closed, controller_ stays null and addMenuItems and
    // toggleAutomatic do nothing.
    if (factory && shouldStart(signingKey, arguments, updatesDisabled())) controller_ = factory();
}

Updates::~Updates() = default;

QList<QAction *> Updates::addMenuItems(QMenu *menu, QAction *before) {
    if (!controller_) return {};
    auto *check = new QAction(QStringLiteral("Check for Updates\u2026"), menu);
    connect(check, &QAction::triggered, this, [this] { controller_->checkForUpdates(); });
    auto *automatic = new QAction(QStringLiteral("Check for Updates Automatically"), menu);
    automatic->setCheckable(true);
    automatic->setChecked(controller_->automaticallyChecksForUpdates());
    // The action is captured so the handler can set its check mark from the controller's new
    // value.
    connect(automatic, &QAction::triggered, this, [this, automatic] { toggleAutomatic(automatic); });
    menu->insertActions(before, {check, automatic});
    return {check, automatic};
}

void Updates::toggleAutomatic(QAction *sender) {
    if (!controller_) return;
    // The new value comes from the controller's current setting, not from the action's toggled
    // state, and the mark is then set to match.
    const bool on = !controller_->automaticallyChecksForUpdates();
    controller_->setAutomaticallyChecksForUpdates(on);
    if (sender) sender->setChecked(on);
}

}  // namespace tarsel
