#pragma once
// Where the app's bundle is: the parent of the folder holding this program, wherever
// it was built or installed, with the Core, the fonts and the built-in fixture in it.
#include <QString>

namespace tarsel {

QString bundleDirectory();
QString bundleResource(const QString &relative);

}  // namespace tarsel
