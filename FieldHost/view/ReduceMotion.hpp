#pragma once
// Whether the desktop asks for reduced motion: GNOME's "enable-animations" read and
// watched through the desktop portal's settings, or TARSEL_REDUCE_MOTION=1 to force it.
#include <QDBusVariant>
#include <QObject>

namespace tarsel {

class ReduceMotion : public QObject {
    Q_OBJECT
public:
    // The one watcher of the process.
    static ReduceMotion &shared();
    bool enabled() const { return forced_ || !animations_; }

signals:
    void changed(bool enabled);

private slots:
    void settingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    ReduceMotion();
    bool forced_ = false;
    bool animations_ = true;
};

}  // namespace tarsel
