#include "app/Bundle.hpp"

#include <QCoreApplication>
#include <QDir>

namespace tarsel {

QString bundleDirectory() {
    // applicationDirPath reads /proc/self/exe on Linux, so links to the program do not move it.
    return QDir(QCoreApplication::applicationDirPath() + "/..").absolutePath();
}

QString bundleResource(const QString &relative) { return bundleDirectory() + "/Resources/" + relative; }

}  // namespace tarsel
