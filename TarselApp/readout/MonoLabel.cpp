/*
 * Paints a line of coloured runs at the widget's top-left, cutting the tail with an ellipsis
 * coloured like the first hidden run. Runs are flattened to one line when set, and unchanged runs
 * skip relayout. A cross-fade keeps a snapshot of the previous look and blends it out while the
 * new text blends in; when the animation ends the snapshot is dropped, the label repaints and
 * fadeFinished lets the owner lay out again.
 */
#include "readout/MonoLabel.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

namespace tarsel {
namespace {

// Swaps each control, line-separator or paragraph-separator character for a space, keeping the
// length, so character counts still match the original.
QString oneLine(const QString &text) {
    QString out = text;
    for (QChar &c : out)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    return out;
}

}  // namespace

MonoLabel::MonoLabel(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
    setStyle(10.5, 1.89);
    fade_.setStartValue(0.0);
    fade_.setEndValue(1.0);
    connect(&fade_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(&fade_, &QVariantAnimation::finished, this, [this] {
        before_ = QPixmap();
        update();
        emit fadeFinished();
    });
}

void MonoLabel::setStyle(double size, double spacing, Mono::Weight weight) {
    QFont font = Mono::font(size, weight);
    // A non-finite spacing such as NaN falls back to no extra spacing.
    font.setLetterSpacing(QFont::AbsoluteSpacing, std::isfinite(spacing) ? spacing : 0);
    setFont(font);
    updateGeometry();
    update();
}

void MonoLabel::setText(const QString &text, const QColor &color) { setRuns({{text, color}}); }

void MonoLabel::setRuns(const QList<Run> &runs) {
    QList<Run> clean;
    for (const Run &run : runs) clean.append({oneLine(run.text), run.color});
    // Compared after cleaning, so setting the same text again causes no relayout or repaint.
    if (clean == runs_) return;
    runs_ = clean;
    updateGeometry();
    update();
}

QString MonoLabel::text() const {
    QString out;
    for (const Run &run : runs_) out += run.text;
    return out;
}

QSizeF MonoLabel::textSize() const {
    const QFontMetricsF metrics(font());
    return {metrics.horizontalAdvance(text()), metrics.ascent() + metrics.descent()};
}

double MonoLabel::ascent() const { return QFontMetricsF(font()).ascent(); }

QSize MonoLabel::sizeHint() const {
    const QSizeF size = textSize();
    return {int(std::ceil(size.width())), int(std::ceil(size.height()))};
}

void MonoLabel::fadeFrom(const QPixmap &before, int milliseconds) {
    fade_.stop();
    before_ = before;
    // A null snapshot or a non-positive duration skips the fade and just repaints the new text.
    if (before_.isNull() || milliseconds <= 0) {
        before_ = QPixmap();
        update();
        return;
    }
    fade_.setDuration(milliseconds);
    fade_.start();
}

int MonoLabel::fadingWidth() const {
    if (!fading() || before_.isNull()) return 0;
    // Width in points: a 400-pixel snapshot at ratio 2 needs 200.
    return int(std::ceil(before_.width() / before_.devicePixelRatio()));
}

void MonoLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    // The old picture is drawn at 1 − t and the new text at t, with t running from 0 to 1.
    if (fading() && !before_.isNull()) {
        const double t = fade_.currentValue().toDouble();
        painter.setOpacity(1 - t);
        painter.drawPixmap(0, 0, before_);
        painter.setOpacity(t);
    }
    paintText(painter);
}

void MonoLabel::paintText(QPainter &painter) const {
    const QFontMetricsF metrics(font());
    const QString full = text();
    if (full.isEmpty()) return;
    painter.setFont(font());
    painter.setRenderHint(QPainter::TextAntialiasing);

    // How much of the text fits, and whether an ellipsis replaces the rest.
    qsizetype keep = full.size();
    QString ellipsis;
    // The 0.01 allowance keeps text that fits to within a hundredth of a point from being elided.
    if (metrics.horizontalAdvance(full) > width() + 0.01) {
        const QString elided = metrics.elidedText(full, Qt::ElideRight, width());
        ellipsis = QString(QChar(0x2026));
        // Keeps the characters before the ellipsis only when the elided text is a plain prefix of
        // the full text; any other elision keeps none and draws the ellipsis alone. E.g.
        // "OBSERVED" elided to "OBSE…" keeps 4.
        keep = elided.endsWith(ellipsis) && full.startsWith(elided.chopped(1)) ? elided.size() - 1 : 0;
        // When not even the ellipsis fits, nothing is drawn.
        if (elided.isEmpty()) ellipsis.clear();
    }

    const double baseline = metrics.ascent();
    double x = 0;
    qsizetype used = 0;
    // The ellipsis takes the colour of the first character it hides.
    QColor hidden = runs_.isEmpty() ? QColor() : runs_.last().color;
    for (const Run &run : runs_) {
        // Past the kept characters, the first non-empty run gives the ellipsis its colour.
        if (used >= keep) {
            if (!run.text.isEmpty()) {
                hidden = run.color;
                break;
            }
            continue;
        }
        const QString piece = run.text.left(keep - used);
        used += piece.size();
        if (piece.size() < run.text.size()) hidden = run.color;
        if (piece.isEmpty()) continue;
        painter.setPen(run.color);
        painter.drawText(QPointF(x, baseline), piece);
        x += metrics.horizontalAdvance(piece);
        if (piece.size() < run.text.size()) break;
    }
    if (!ellipsis.isEmpty()) {
        painter.setPen(hidden);
        painter.drawText(QPointF(x, baseline), ellipsis);
    }
}

}  // namespace tarsel
