#pragma once
// The about panel: the name, the version and the credits in the instrument's own type.
#include <QDialog>

namespace tarsel {

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget *parent = nullptr);
};

}  // namespace tarsel
