/*
 * Draws one MonoLabel per section in an overlay, inked and named by the current section and each
 * section's availability, and laid out right to left along the top. A mask cut to the labels and
 * the underline limits the mouse to those areas. An event filter on each label turns a completed
 * click into onSelect.
 */
#include "window/ViewWords.hpp"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "readout/MonoLabel.hpp"

namespace tarsel {

namespace {
constexpr double wordSize = 9.5;
constexpr double wordSpacing = 2.28;
QColor ink(double alpha) {
    QColor c(230, 227, 219);
    c.setAlphaF(alpha);
    return c;
}
}  // namespace

ViewWords::ViewWords(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    // Every section starts available until setAvailable says otherwise.
    for (Section s : allSections) {
        auto *label = new MonoLabel(this);
        label->setStyle(wordSize, wordSpacing);
        label->setCursor(Qt::PointingHandCursor);
        label->installEventFilter(this);
        words_[s] = label;
        available_[s] = true;
    }
    restyle();
}

void ViewWords::setSection(Section section) {
    section_ = section;
    restyle();
}

void ViewWords::setAvailable(Section section, bool available) {
    available_[section] = available;
    words_[section]->setCursor(available ? Qt::PointingHandCursor : Qt::ArrowCursor);
    restyle();
}

void ViewWords::restyle() {
    for (auto [s, label] : words_) {
        const bool current = s == section_;
        // Being unavailable wins over being current. The alphas are 0.32 unavailable, 0.94 current
        // and 0.7 otherwise.
        label->setText(tarsel::word(s), ink(!available_[s] ? 0.32 : current ? 0.94 : 0.7));
        QString name = tarsel::word(s).toLower();
        // An all-capital word such as FIELD becomes Field for screen readers.
        name[0] = name[0].toUpper();
        label->setAccessibleName(current ? name + ", current view" : name);
    }
    layOut();
}

void ViewWords::resizeEvent(QResizeEvent *) { layOut(); }

void ViewWords::layOut() {
    // Words run right to left with LOG rightmost, 22 apart, starting 22 from the edge.
    double right = width() - 22;
    QRegion mask;
    for (Section s : {Section::log, Section::today, Section::field}) {
        MonoLabel *label = words_[s];
        const QSizeF size = label->textSize();
        const double c = size.width() - wordSpacing;  // without the trailing letter spacing
        const int h = int(std::ceil(size.height()));
        // With right 978, a text width of 40.3 and 2.3 of that as spacing, c is 38. The label
        // spans 938 to 983, the rule runs from 940 to 978, and the next word ends at 918.
        label->setGeometry(int(std::lround(right - c - 2)), 17, int(std::ceil(size.width() + 4)), h);
        mask += label->geometry();
        if (s == section_) rule_ = QRect(int(std::lround(right - c)), h + 20, int(std::lround(c)), 1);
        right -= c + 22;
    }
    mask += rule_;
    // Only the words (and the rule) take the mouse; everything else falls through.
    setMask(mask);
    update();
}

void ViewWords::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rule_, ink(0.5));
}

bool ViewWords::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        for (auto [s, label] : words_) {
            if (label != watched) continue;
            auto *mouse = static_cast<QMouseEvent *>(event);
            // Only a release still inside the label counts, so dragging off cancels. The release
            // is consumed either way.
            if (available_[s] && label->rect().contains(mouse->position().toPoint()) && onSelect) onSelect(s);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tarsel
