/*
 * Keeps two input-transparent gradient children over the top and bottom edges of an area of the
 * host. setArea positions and raises them, and follow attaches the scroll bar whose value and
 * range changes call refresh. refresh shows an edge only while the bar can still move towards it.
 * The bar is held in a QPointer, so once it is destroyed the fades behave as if no bar were
 * followed.
 */
#include "readings/ReadingFades.hpp"

#include <QLinearGradient>
#include <QPainter>

namespace tarsel {
namespace {

class Fade : public QWidget {
public:
    Fade(QWidget *parent, bool fromTop) : QWidget(parent), fromTop_(fromTop) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        // Solid end takes the parent's Window colour, or black when there is no parent.
        const QColor solid = parentWidget() ? parentWidget()->palette().color(QPalette::Window) : QColor(Qt::black);
        QColor clear = solid;
        clear.setAlpha(0);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, fromTop_ ? solid : clear);
        gradient.setColorAt(1, fromTop_ ? clear : solid);
        painter.fillRect(rect(), gradient);
    }

private:
    bool fromTop_;
};

}  // namespace

ReadingFades::ReadingFades(QWidget *host, int topHeight, int bottomHeight)
    : QObject(host),
      top_(new Fade(host, true)),
      bottom_(new Fade(host, false)),
      topHeight_(topHeight),
      bottomHeight_(bottomHeight) {
    top_->hide();
    bottom_->hide();
}

void ReadingFades::setArea(const QRect &area) {
    area_ = area;
    // Each fade is at most the area's height: an area 50 tall with topHeight 80 gets a 50-point
    // top fade.
    top_->setGeometry(area.left(), area.top(), area.width(), std::min(topHeight_, area.height()));
    const int bottom = std::min(bottomHeight_, area.height());
    // QRect::bottom() is top + height − 1, so the +1 puts the bottom fade flush with the area's
    // last row.
    bottom_->setGeometry(area.left(), area.bottom() + 1 - bottom, area.width(), bottom);
    top_->raise();
    bottom_->raise();
    refresh();
}

void ReadingFades::follow(QScrollBar *bar) {
    // Drops every connection from the previous bar to this object before taking the new one.
    if (bar_) disconnect(bar_, nullptr, this, nullptr);
    bar_ = bar;
    if (bar) {
        connect(bar, &QScrollBar::valueChanged, this, &ReadingFades::refresh);
        connect(bar, &QScrollBar::rangeChanged, this, &ReadingFades::refresh);
    }
    refresh();
}

void ReadingFades::refresh() {
    // Nothing fades unless the range is non-empty and there is an area. With minimum 0, maximum
    // 300 and value 0, only the bottom fade shows; at 300, only the top.
    const bool scrolls = bar_ && bar_->maximum() > bar_->minimum() && !area_.isEmpty();
    top_->setVisible(scrolls && bar_->value() > bar_->minimum());
    bottom_->setVisible(scrolls && bar_->value() < bar_->maximum());
}

}  // namespace tarsel
