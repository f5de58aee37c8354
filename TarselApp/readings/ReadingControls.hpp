#pragma once
// The small pieces the reading view and the inspector are built from: wrapping labels
// of styled plain text, the bordered text button `Chip`, the 1-point `RuleView`, the
// plain container `FlippedView`, and the look-up of a chip by its title that the
// scripted "--press" uses.
//
// Nothing here interprets markup: text is laid out with QTextLayout, so whatever the
// Core sends is drawn as the characters it is. Line breaks in a text break the line;
// other control characters show as spaces; a text is cut at 20,000 characters so a
// runaway answer cannot stall the main thread.
#include <QColor>
#include <QList>
#include <QString>
#include <QTextLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "labels/Mono.hpp"
#include "readings/DisplayText.hpp"

namespace tarsel {

// A text from a record, through the privacy filter.
QString shown(const DisplayText &displayText, const std::string &text);

struct TextStyle {
    double size = 10;    // points
    double kern = 0;     // letter spacing in points
    Mono::Weight weight = Mono::Weight::regular;
    // Every line exactly this tall, the text centred in it; natural height without.
    std::optional<double> lineHeight;
    Qt::Alignment alignment = Qt::AlignLeft;

    QFont font() const;
};

struct StyledRun {
    QString text;
    QColor color;
};

// One paragraph: runs that differ only in colour, in one style.
struct StyledParagraph {
    QList<StyledRun> runs;
    TextStyle style;
    QString text() const;
};

using StyledText = QList<StyledParagraph>;

StyledText styledText(const QString &text, const TextStyle &style, const QColor &color);

// A wrapping, non-editable label of styled text with a 2-point inset on either side
// (so a label at x − 2, width w + 4 sets its text at x over w). It sizes itself to the
// text at the width it is given.
class StyledLabel : public QWidget {
    Q_OBJECT
public:
    explicit StyledLabel(QWidget *parent = nullptr);

    static constexpr double inset = 2;

    // Lays the text out at `width` and resizes the label to (width, ⌈height⌉).
    void setText(const StyledText &text, double width);
    const StyledText &styledText() const { return text_; }
    // The paragraphs' texts joined by line breaks, after clean-up.
    QString text() const;
    // The height the text needs at `width` (label width, insets included).
    static double heightFor(const StyledText &text, double width);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Laid {
        std::unique_ptr<QTextLayout> layout;  // its formats carry the runs' colours
        QList<QTextLayout::FormatRange> formats;
    };
    static double layOut(const StyledText &text, double width, std::vector<Laid> *out);

    StyledText text_;
    std::vector<Laid> laid_;
};

// Text as the labels take it: line breaks unified, other control characters spaced,
// cut at the length limit.
QString cleanText(const QString &text);

// A plain container whose children are placed from its top-left corner.
class FlippedView : public QWidget {
    Q_OBJECT
public:
    explicit FlippedView(QWidget *parent = nullptr);
    // Takes every child away. Chips are deleted later, because the one whose press
    // asked for a new content may still be in its event handler.
    void clear();
};

// A 1-point line: dashed 3 on, 3 off in ink at 0.28, or its bounds filled with ink at 0.1.
class RuleView : public QWidget {
    Q_OBJECT
public:
    explicit RuleView(bool dashed, QWidget *parent = nullptr);
    bool dashed() const { return dashed_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool dashed_;
};

// A bordered text button drawn with its title upper-cased. It sizes itself to its
// title; pressing is a mouse-down and a mouse-up inside it (or Space or Return while it
// has focus), and calls `onPress` with the chip.
class Chip : public QWidget {
    Q_OBJECT
public:
    Chip(const QString &title, bool compact, std::function<void(Chip &)> onPress, QWidget *parent = nullptr);

    std::function<void(Chip &)> onPress;

    QString title() const { return title_; }
    // Resizes the chip to the new title.
    void setTitle(const QString &title);
    bool compact() const { return compact_; }
    bool hovering() const { return hovering_; }
    bool pressing() const { return pressing_; }

    // Presses the chip as a click would; nothing when it is disabled.
    void press();

    QSize sizeHint() const override;
    // The size a chip with this title takes.
    static QSize sizeFor(const QString &title, bool compact);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    static MonoText titleText(const QString &title);

    QString title_;
    bool compact_;
    bool hovering_ = false;
    bool pressing_ = false;
};

// The first chip, depth first with a view before its children, that is visible within
// `root` and whose upper-cased title equals the upper-cased `title`; none when there is
// none. Whether it may be pressed is the chip's isEnabled().
Chip *findChip(QWidget *root, const QString &title);

}  // namespace tarsel
