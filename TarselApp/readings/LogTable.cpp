#include "readings/LogTable.hpp"

#include <QHeaderView>
#include <QKeyEvent>

namespace tarsel {

LogTable::LogTable(QWidget *parent) : QTableView(parent) {
    setFrameShape(QFrame::NoFrame);
    setShowGrid(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    horizontalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    // Fixed sizes: the view never asks 5,000 rows for their height.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(30);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // The table paints the style's selection panel under each selected cell before the
    // row draws itself; the row draws its own, so the style's must not show.
    QPalette p = palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Highlight, Qt::transparent);
        p.setColor(group, QPalette::Base, Qt::transparent);
        p.setColor(group, QPalette::AlternateBase, Qt::transparent);
    }
    setPalette(p);
}

void LogTable::changeEvent(QEvent *event) {
    // A palette handed down from the window (the dark appearance) would bring the panel back.
    if (event->type() == QEvent::PaletteChange && palette().color(QPalette::Highlight) != Qt::transparent) {
        QPalette p = palette();
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            p.setColor(group, QPalette::Highlight, Qt::transparent);
        setPalette(p);
    }
    QTableView::changeEvent(event);
}

void LogTable::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (onCancel) onCancel();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

}  // namespace tarsel
