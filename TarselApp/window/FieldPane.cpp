/*
 * Stacks six full-size layers over one painted ground: the FIELD view passed in and five views
 * made here. Each layer is parented to the pane in back-to-front order, so later layers draw in
 * front.
 */
#include "window/FieldPane.hpp"

#include <QLinearGradient>
#include <QPainter>

#include "readout/LaunchView.hpp"
#include "readout/ReadoutView.hpp"
#include "readings/LogView.hpp"
#include "readings/TodayView.hpp"
#include "view/FieldView.hpp"
#include "window/ViewWords.hpp"

namespace tarsel {

FieldPane::FieldPane(FieldView *field, QWidget *parent)
    : QWidget(parent),
      field_(field),
      launch_(new LaunchView),
      today_(new TodayView),
      log_(new LogView),
      readout_(new ReadoutView),
      words_(new ViewWords) {
    // The gradient fills every pixel, so Qt need not clear the pane first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Later children lie in front.
    for (QWidget *layer : layers()) layer->setParent(this);
    today_->hide();
    log_->hide();
}

std::array<QWidget *, 6> FieldPane::layers() const { return {field_, launch_, today_, log_, readout_, words_}; }

void FieldPane::resizeEvent(QResizeEvent *) {
    // Every layer gets the whole pane and places its own content.
    for (QWidget *layer : layers()) layer->setGeometry(rect());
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
