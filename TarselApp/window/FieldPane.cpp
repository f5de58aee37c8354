#include "window/FieldPane.hpp"

#include <QLinearGradient>
#include <QPainter>

#include "readout/LaunchView.hpp"
#include "readout/ReadoutView.hpp"
#include "view/FieldView.hpp"
#include "window/ViewWords.hpp"

namespace tarsel {

FieldPane::FieldPane(FieldView *field, QWidget *parent)
    : QWidget(parent), field_(field), launch_(new LaunchView), readout_(new ReadoutView), words_(new ViewWords) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Later children lie in front.
    for (QWidget *child : std::initializer_list<QWidget *>{field_, launch_, readout_, words_}) child->setParent(this);
}

void FieldPane::resizeEvent(QResizeEvent *) {
    for (QWidget *child : std::initializer_list<QWidget *>{field_, launch_, readout_, words_}) child->setGeometry(rect());
}

void FieldPane::paintEvent(QPaintEvent *) {
    QPainter p(this);
    QLinearGradient ground(0, 0, 0, height());
    ground.setColorAt(0, QColor(8, 10, 13));
    ground.setColorAt(0.5, QColor(6, 7, 9));
    ground.setColorAt(1, QColor(4, 5, 6));
    p.fillRect(rect(), ground);
}

}  // namespace tarsel
