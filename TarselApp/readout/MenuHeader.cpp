/*
 * Builds the fixed 300 × 44 tray-menu header for one reading: a glyph and two painted mono labels
 * at fixed offsets, titled "Tarsel — " plus the state's word, with a second line from lineText.
 * applyColor derives both text tones from one colour; it runs at construction and again on palette
 * changes, but only when no explicit colour was given.
 */
#include "readout/MenuHeader.hpp"

#include <QEvent>

#include "readout/StateWords.hpp"

namespace tarsel {

MenuHeader::MenuHeader(const FeedReading &reading, QWidget *parent) : MenuHeader(reading, QColor(), parent) {}

MenuHeader::MenuHeader(const FeedReading &reading, const QColor &labelColor, QWidget *parent)
    : QWidget(parent), reading_(reading), glyph_(new GlyphView(this)), title_(new MonoLabel(this)),
      line_(new MonoLabel(this)) {
    // An invalid colour, which the one-argument constructor passes, leaves labelColor_ empty so
    // the palette's text colour is used and followed.
    if (labelColor.isValid()) labelColor_ = labelColor;
    setFixedSize(300, 44);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    // The design's frames have y upwards: y' = 44 − y − h.
    glyph_->setGeometry(14, 44 - 23 - 14, 14, 14);
    title_->setGeometry(36, 44 - 22 - 16, 256, 16);
    line_->setGeometry(36, 44 - 6 - 14, 256, 14);
    title_->setStyle(10.5, 1.89);
    line_->setStyle(9, 1.62);
    for (QWidget *child : {static_cast<QWidget *>(title_), static_cast<QWidget *>(line_)})
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    glyph_->setState(reading.glyph);
    setAccessibleName(stateWords(reading, 0));
    applyColor();
}

QString MenuHeader::lineText(const FeedReading &reading) {
    // Only live and source-error readings build the line from the observed and sources pieces,
    // joined by " · "; with neither present the line is empty.
    if (reading.state != FeedState::live && reading.state != FeedState::sourceError)
        return QString::fromStdString(reading.text());
    QStringList parts;
    if (reading.observed) parts << QString::fromStdString(*reading.observed);
    if (reading.sources) parts << QString::fromStdString(*reading.sources);
    return parts.join(QStringLiteral(" \u00b7 "));
}

void MenuHeader::applyColor() {
    const QColor label = labelColor_.value_or(palette().color(QPalette::WindowText));
    QColor strong = label, secondary = label;
    strong.setAlphaF(0.9f * label.alphaF());
    secondary.setAlphaF(0.5f * label.alphaF());
    glyph_->setColor(label);
    title_->setText(QStringLiteral("Tarsel \u2014 ") + stateTitleWord(reading_.state), strong);
    line_->setText(lineText(reading_), secondary);
}

void MenuHeader::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !labelColor_) applyColor();
}

}  // namespace tarsel
