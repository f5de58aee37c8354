#pragma once
// The LOG's table: one painted column, no header, fixed 30-point rows, no grid.
// Escape (without modifiers) is its cancel: the LOG deselects.
#include <QTableView>
#include <functional>

namespace tarsel {

class LogTable : public QTableView {
    Q_OBJECT
public:
    explicit LogTable(QWidget *parent = nullptr);

    std::function<void()> onCancel;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
};

}  // namespace tarsel
