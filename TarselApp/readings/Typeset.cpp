/*
 * Builds and paints the canvas's pieces. Each add call cleans its text (caps its length, turns
 * controls into spaces and breaks into spaces or Qt line separators), measures it and appends a
 * Piece. paintEvent then walks pieces_ in insertion order, so later pieces paint over earlier
 * ones. Lines keep their full runs and are cut to width only while painting, through fitted;
 * blocks are laid out once, when added, into a shared QTextLayout. The add calls only append, so a
 * rebuild must call clear first. Tooltips come from the first piece with a tip under the pointer,
 * always shown as plain text.
 */
#include "readings/Typeset.hpp"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTextDocument>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "labels/Mono.hpp"

namespace tarsel {
namespace {

// A runaway text from a reading must not stall layout or painting on the main thread.
constexpr qsizetype kLineCap = 2'000;
// A wrapped block may hold ten times a single line's length; text beyond either cap is dropped
// before any measuring or layout.
constexpr qsizetype kBlockCap = 20'000;

// The three characters taken as line breaks; a lone carriage return is handled by blockText, and
// plainLine treats it as a control.
bool isBreak(QChar c) { return c == QLatin1Char('\n') || c == QChar::LineSeparator || c == QChar::ParagraphSeparator; }

// Wrapped text keeps its line breaks (as Qt's own separator) and loses other controls.
QString blockText(const QString &text) {
    QString out = text.left(kBlockCap);
    // CRLF is folded first so one break does not become two separators.
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (QChar &c : out) {
        // Each break, and any carriage return left over, becomes U+2028, which QTextLayout breaks
        // on; tabs and other Cc controls become spaces.
        if (isBreak(c) || c == QLatin1Char('\r')) c = QChar::LineSeparator;
        else if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
    }
    return out;
}

// The runs cut to `width`: one run is cut where asked (middle or tail), several at the tail.
QList<TextRun> fitted(const QList<TextRun> &runs, double width, Qt::TextElideMode mode) {
    // Runs that fit need no cutting; the 0.01 absorbs float rounding. With ElideNone the runs are
    // drawn whole.
    if (TypesetCanvas::advance(runs) <= width + 0.01 || mode == Qt::ElideNone) return runs;
    // A single run is elided by Qt in the requested mode, so with ElideMiddle the ellipsis lands
    // inside the text.
    if (runs.size() == 1) {
        TextRun run = runs.first();
        run.text = QFontMetricsF(run.font).elidedText(run.text, mode, std::max(width, 0.0));
        return {run};
    }
    QList<TextRun> out;
    // With several runs, each run that still fits is kept whole; the first that does not is
    // tail-elided into the remaining width and the rest are dropped. For runs 40 and 50 wide in a
    // width of 70, the first is kept and the second is elided into 30.
    double x = 0;
    for (const TextRun &run : runs) {
        const double w = QFontMetricsF(run.font).horizontalAdvance(run.text);
        if (x + w <= width + 0.01) {
            out.append(run);
            x += w;
            continue;
        }
        TextRun cut = run;
        cut.text = QFontMetricsF(run.font).elidedText(run.text, Qt::ElideRight, std::max(width - x, 0.0));
        // An empty result means not even the ellipsis fit, so no empty run is appended.
        if (!cut.text.isEmpty()) out.append(cut);
        break;
    }
    return out;
}

}  // namespace

QFont monoFont(double size, double spacing) {
    QFont font = Mono::font(size, Mono::Weight::regular);
    // Spacing is added after each character in absolute units; a NaN or infinite value falls back
    // to 0.
    font.setLetterSpacing(QFont::AbsoluteSpacing, std::isfinite(spacing) ? spacing : 0);
    return font;
}

QString plainLine(const QString &text) {
    QString out = text;
    // Unlike blockText, breaks become spaces here because a line piece has a single baseline.
    for (QChar &c : out)
        if (c.category() == QChar::Other_Control || isBreak(c)) c = QLatin1Char(' ');
    return out;
}

QString plainToolTip(const QString &text) {
    // Converting escapes any tags, so the tip shows the literal characters. An empty text stays
    // empty, and QToolTip::showText then hides rather than shows.
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QString Piece::text() const {
    // A block's text is its layout's, so it is already cleaned and capped; a line's text is its
    // runs joined, before fitted cuts them. find compares against this.
    if (kind == Kind::block) return layout ? layout->text() : QString();
    QString out;
    for (const TextRun &run : runs) out += run.text;
    return out;
}

TypesetCanvas::TypesetCanvas(QWidget *parent) : QWidget(parent) {
    // Translucent and unfilled, so only the pieces paint and whatever lies behind shows through.
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

void TypesetCanvas::clear() {
    pieces_.clear();
    // Every add and clear schedules a repaint; Qt merges them into one paint per pass of the event
    // loop.
    update();
}

void TypesetCanvas::addFill(const QRectF &rect, const QColor &color) {
    Piece piece;
    piece.kind = Piece::Kind::fill;
    piece.rect = rect;
    piece.color = color;
    pieces_.push_back(std::move(piece));
    update();
}

double TypesetCanvas::advance(const QList<TextRun> &runs) {
    double width = 0;
    // Each run is measured in its own font and the widths are summed.
    for (const TextRun &run : runs) width += QFontMetricsF(run.font).horizontalAdvance(run.text);
    return width;
}

double TypesetCanvas::lineHeight(const QList<TextRun> &runs) {
    double height = 0;
    for (const TextRun &run : runs) {
        const QFontMetricsF metrics(run.font);
        height = std::max(height, metrics.ascent() + metrics.descent());
    }
    // Rounded up to whole points so stacked lines land on whole coordinates; an ascent of 9.3 with
    // a descent of 2.4 gives 12.
    return std::ceil(height);
}

QRectF TypesetCanvas::addLine(QPointF topLeft, double width, const QList<TextRun> &runs, Qt::Alignment align,
                              Qt::TextElideMode elide, const QString &toolTip) {
    QList<TextRun> clean;
    // Runs are capped and flattened once here, so paintEvent and find both see the cleaned text.
    for (const TextRun &run : runs) clean.append({plainLine(run.text.left(kLineCap)), run.font, run.color});
    width = std::max(width, 0.0);
    const double height = lineHeight(clean);
    // The returned rect covers the text as drawn; an overlong line reports the full width because
    // it will be cut to it.
    const double drawn = std::min(advance(clean), width);
    Piece piece;
    piece.kind = Piece::Kind::line;
    piece.rect = QRectF(topLeft, QSizeF(width, height));
    piece.runs = clean;
    piece.align = align;
    piece.elide = elide;
    piece.toolTip = toolTip;
    pieces_.push_back(std::move(piece));
    update();
    // Mirrors paintEvent's alignment: text 60 wide, right-aligned in a width of 200 that starts at
    // x 10, begins at 150.
    const double x = align & Qt::AlignRight ? topLeft.x() + width - drawn
                     : align & Qt::AlignHCenter ? topLeft.x() + (width - drawn) / 2
                                                : topLeft.x();
    return {x, topLeft.y(), drawn, height};
}

QRectF TypesetCanvas::addBlock(QPointF topLeft, double width, const QString &text, const QFont &font,
                               const QColor &color, double lineHeight) {
    auto layout = std::make_shared<QTextLayout>(blockText(text), font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    const QFontMetricsF metrics(font);
    // The step is the face's height times the factor; a zero, negative or non-finite factor means
    // single spacing. A 12-high face with factor 1.5 steps 18.
    const double step = (metrics.ascent() + metrics.descent()) * (std::isfinite(lineHeight) && lineHeight > 0 ? lineHeight : 1);
    // A width of at least 1 keeps each line's width positive.
    width = std::max(width, 1.0);
    double y = 0, widest = 0;
    layout->beginLayout();
    // Lines are created until the text runs out; each gets the full width and sits one step below
    // the previous one.
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        // widest tracks the widest line, clamped to the block's width.
        widest = std::max(widest, std::min(line.naturalTextWidth(), width));
        y += step;
    }
    layout->endLayout();
    // The last line needs only its own height, not the leading after it.
    const double height = layout->lineCount() == 0 ? 0 : std::ceil(y - step + metrics.ascent() + metrics.descent());
    Piece piece;
    piece.kind = Piece::Kind::block;
    piece.rect = QRectF(topLeft, QSizeF(width, height));
    piece.color = color;
    piece.layout = std::move(layout);
    pieces_.push_back(std::move(piece));
    update();
    // The piece spans the full width, but the returned rect is only as wide as the widest line.
    return {topLeft, QSizeF(widest, height)};
}

const Piece *TypesetCanvas::find(const QString &text) const {
    for (const Piece &piece : pieces_)
        if (piece.kind != Piece::Kind::fill && piece.text() == text) return &piece;
    return nullptr;
}

void TypesetCanvas::paintEvent(QPaintEvent *event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Both rects are padded so antialiased edges just outside a piece are still repainted.
    const QRectF dirty = QRectF(event->rect()).adjusted(-2, -2, 2, 2);
    for (const Piece &piece : pieces_) {
        if (!piece.rect.adjusted(-1, -1, 1, 1).intersects(dirty)) continue;
        switch (piece.kind) {
        case Piece::Kind::fill:
            painter.fillRect(piece.rect, piece.color);
            break;
        case Piece::Kind::block:
            painter.setPen(piece.color);
            // The layout's lines were positioned relative to 0,0 when added, so the layout is
            // drawn from the piece's top-left.
            piece.layout->draw(&painter, piece.rect.topLeft());
            break;
        case Piece::Kind::line: {
            const QList<TextRun> runs = fitted(piece.runs, piece.rect.width(), piece.elide);
            double ascent = 0;
            // All runs share one baseline set by the tallest ascent, so runs of mixed sizes line
            // up at their base.
            for (const TextRun &run : runs) ascent = std::max(ascent, QFontMetricsF(run.font).ascent());
            const double drawn = advance(runs);
            double x = piece.align & Qt::AlignRight     ? piece.rect.right() - drawn
                       : piece.align & Qt::AlignHCenter ? piece.rect.center().x() - drawn / 2
                                                        : piece.rect.left();
            const double baseline = piece.rect.top() + ascent;
            for (const TextRun &run : runs) {
                painter.setFont(run.font);
                painter.setPen(run.color);
                painter.drawText(QPointF(x, baseline), run.text);
                x += QFontMetricsF(run.font).horizontalAdvance(run.text);
            }
            break;
        }
        }
    }
}

bool TypesetCanvas::event(QEvent *event) {
    // Tips are found by hit-testing pieces, because one widget carries many. The rect passed to
    // showText hides the tip once the pointer leaves that piece.
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        for (const Piece &piece : pieces_)
            if (!piece.toolTip.isEmpty() && piece.rect.contains(help->pos())) {
                QToolTip::showText(help->globalPos(), plainToolTip(piece.toolTip), this, piece.rect.toAlignedRect());
                return true;
            }
        // With no piece under the pointer, any tip is hidden, and returning true keeps QWidget's
        // own tooltip handling from running.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QWidget::event(event);
}

}  // namespace tarsel
