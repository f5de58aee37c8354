#pragma once
// Gradients over the top and bottom edges of a scrolling reading, from the window's
// background to transparent, so text dissolves at the edges instead of being cut.
// An edge fades only while there is more to scroll towards it: the first row of a
// reading at rest is never dimmed. They never take input.
#include <QPointer>
#include <QScrollBar>
#include <QWidget>

namespace tarsel {

class ReadingFades : public QObject {
    Q_OBJECT
public:
    // Two child widgets of `host`, kept above its other children.
    ReadingFades(QWidget *host, int topHeight, int bottomHeight);

    // The area (in the host's coordinates) whose edges fade.
    void setArea(const QRect &area);
    // The scroll bar whose position decides which edges fade.
    void follow(QScrollBar *bar);

    QWidget *top() const { return top_; }
    QWidget *bottom() const { return bottom_; }

private:
    void refresh();

    QWidget *top_;
    QWidget *bottom_;
    int topHeight_, bottomHeight_;
    QRect area_;
    QPointer<QScrollBar> bar_;
};

}  // namespace tarsel
