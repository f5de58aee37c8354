#pragma once
// Software updates: the gating and the two menu items around an updater that this
// project does not ship. An updater is started only when the bundle names an update
// signing key (a non-empty Resources/update-signing-key), the run is not scripted (no
// "--" argument), TARSEL_NO_UPDATES is not "1", and a factory for one is given. The
// app gives none, so it has no controller, shows no items and reports nothing.
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QAction;
class QMenu;

namespace tarsel {

// What an updater offers: its own schedule of checks, a manual check and the setting.
class UpdaterController {
public:
    virtual ~UpdaterController() = default;
    virtual void checkForUpdates() = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
};

class Updates : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<std::unique_ptr<UpdaterController>()>;

    static bool shouldStart(const QString &signingKey, const QStringList &arguments, bool updatesDisabled);
    // The key the bundle carries; empty when it carries none.
    static QString bundledSigningKey();

    Updates(const QString &signingKey, const QStringList &arguments, Factory factory = {}, QObject *parent = nullptr);
    ~Updates() override;

    UpdaterController *controller() const { return controller_.get(); }

    // "Check for Updates…" and "Check for Updates Automatically", or none without a
    // controller; inserted into `menu` before `before` (at the end when null).
    QList<QAction *> addMenuItems(QMenu *menu, QAction *before);
    // The second item's action: flips the setting and the sender's check mark.
    void toggleAutomatic(QAction *sender);

private:
    std::unique_ptr<UpdaterController> controller_;
};

}  // namespace tarsel
