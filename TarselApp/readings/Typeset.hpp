#pragma once
// Drawn text for the readings views: a canvas that paints a list of pieces (fills,
// single lines of one or more runs, wrapped blocks) laid out once when its view is
// rebuilt. Every text is drawn as plain text, so nothing from a reading is read as
// markup; control characters show as spaces (line breaks still break a wrapped
// block). Pieces stay inspectable, which is what the views' tests read.
#include <QColor>
#include <QFont>
#include <QList>
#include <QRectF>
#include <QString>
#include <QTextLayout>
#include <QWidget>
#include <memory>
#include <vector>

namespace tarsel {

// The monospace face at a size and absolute letter spacing, both in points.
QFont monoFont(double size, double spacing);
// One line: control characters and line breaks become spaces.
QString plainLine(const QString &text);
// Tooltips would be rich text whenever Qt guesses so; a reading's text never is.
QString plainToolTip(const QString &text);

struct TextRun {
    QString text;
    QFont font;
    QColor color;
};

struct Piece {
    enum class Kind { fill, line, block };
    Kind kind = Kind::fill;
    QRectF rect;
    QColor color;               // fills
    QList<TextRun> runs;        // lines: drawn in order, cut to fit
    Qt::Alignment align = Qt::AlignLeft;
    Qt::TextElideMode elide = Qt::ElideRight;
    QString toolTip;
    std::shared_ptr<QTextLayout> layout;  // blocks
    // The whole text of a line or block, as drawn before cutting.
    QString text() const;
};

class TypesetCanvas : public QWidget {
    Q_OBJECT
public:
    explicit TypesetCanvas(QWidget *parent = nullptr);

    void clear();
    void addFill(const QRectF &rect, const QColor &color);
    // A line at `topLeft`, `width` wide (its text cut to fit), as high as its tallest
    // run. Returns the rectangle the drawn text takes (right-aligned lines end at the
    // right edge).
    QRectF addLine(QPointF topLeft, double width, const QList<TextRun> &runs, Qt::Alignment align = Qt::AlignLeft,
                   Qt::TextElideMode elide = Qt::ElideRight, const QString &toolTip = {});
    // A wrapped block `width` wide; line height is the face's times `lineHeight`.
    QRectF addBlock(QPointF topLeft, double width, const QString &text, const QFont &font, const QColor &color,
                    double lineHeight = 1.0);

    const std::vector<Piece> &pieces() const { return pieces_; }
    // The first line or block whose text equals `text`, or null.
    const Piece *find(const QString &text) const;

    static double advance(const QList<TextRun> &runs);
    static double lineHeight(const QList<TextRun> &runs);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    std::vector<Piece> pieces_;
};

}  // namespace tarsel
