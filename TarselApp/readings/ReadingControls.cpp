/*
 * Builds the widgets a reading is drawn with. Text goes through cleanText and is laid out one
 * QTextLayout per paragraph, with format ranges giving each run its colour. StyledLabel keeps
 * those layouts and draws them in paintEvent. setText needs the width because the label sizes
 * itself to the laid-out height at that width, while heightFor runs the same layout and discards
 * it. Chip follows hover and press state from its events and calls onPress only for a left press
 * and release both inside it, or for Space, Return or Enter. FlippedView::clear defers deleting
 * chips, and findChip searches the visible widget tree depth first.
 */
#include "readings/ReadingControls.hpp"

#include "readout/ReadoutColors.hpp"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextOption>
#include <algorithm>
#include <cmath>

namespace tarsel {
namespace {

// Applied per run in cleanText and again per paragraph in layOut, so a whole paragraph never lays
// out more than this many characters.
constexpr qsizetype maxTextLength = 20000;

// Replaces NaN and the infinities with the fallback, so a corrupt size, kern or width still yields
// a usable font or layout.
double finiteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

}  // namespace

// Converts the std::string with QString::fromStdString and defers to the QString overload.
QString shown(const DisplayText &displayText, const std::string &text) {
    return shown(displayText, QString::fromStdString(text));
}

QFont TextStyle::font() const {
    // A non-finite size falls back to 10 points and a non-finite kern to 0; the spacing is
    // absolute, added in points between characters.
    QFont f = Mono::font(finiteOr(size, 10), weight);
    f.setLetterSpacing(QFont::AbsoluteSpacing, finiteOr(kern, 0));
    return f;
}

QString StyledParagraph::text() const {
    QString out;
    // Runs are joined with no separator and their colours are dropped.
    for (const StyledRun &run : runs) out += run.text;
    return out;
}

StyledText styledText(const QString &text, const TextStyle &style, const QColor &color) {
    return {StyledParagraph{{StyledRun{text, color}}, style}};
}

QString cleanText(const QString &text) {
    // The cut comes first. Collapsing CRLF to one LF then makes it a single break instead of two,
    // and since that only shortens the text the limit still holds. Example: "a\r\nb" followed by a
    // bell character becomes "a", U+2028, "b", space.
    QString out = text.left(maxTextLength);
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (QChar &c : out) {
        // LF, CR and U+2029 all become U+2028 so the paragraph stays one layout. Every other Cc
        // character, tab included, becomes a space.
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator)
            c = QChar::LineSeparator;  // QTextLayout breaks the line here
        else if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return out;
}

// ---- StyledLabel

StyledLabel::StyledLabel(QWidget *parent) : QWidget(parent) {
    // The label paints only its glyphs, with no background, and never takes keyboard focus.
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
}

// Each paragraph gets its own QTextLayout, and lines stack downwards from y 0 at x = inset. Lines
// wrap at the width less both insets, but never below 1; a width of 100 wraps at 96. Returns the
// total height, and keeps the layouts only when out is given.
double StyledLabel::layOut(const StyledText &text, double width, std::vector<Laid> *out) {
    const double wrap = std::max(1.0, finiteOr(width, 0) - 2 * inset);
    double y = 0;
    for (const StyledParagraph &paragraph : text) {
        Laid laid;
        QString string;
        for (const StyledRun &run : paragraph.runs) {
            // Each run is cleaned, then cut to whatever remains of the paragraph's budget. With
            // 19,990 characters already gathered, a 50-character run keeps 10, and every later run
            // is empty and skipped.
            const QString piece = cleanText(run.text).left(std::max<qsizetype>(0, maxTextLength - string.size()));
            if (piece.isEmpty()) continue;
            QTextLayout::FormatRange range;
            // Offsets point into the concatenated string, so each colour covers exactly its own
            // run's characters.
            range.start = int(string.size());
            range.length = int(piece.size());
            range.format.setForeground(run.color);
            laid.formats.append(range);
            string += piece;
        }
        const QFont font = paragraph.style.font();
        laid.layout = std::make_unique<QTextLayout>(string, font);
        laid.layout->setFormats(QList<QTextLayout::FormatRange>(laid.formats.begin(), laid.formats.end()));
        QTextOption option(paragraph.style.alignment);
        // Words longer than the width are broken mid-word instead of running past the label's
        // edge.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        laid.layout->setTextOption(option);
        laid.layout->setCacheEnabled(true);
        const QFontMetricsF metrics(font);
        // The font's natural line height, used to centre glyphs inside a fixed lineHeight.
        const double natural = metrics.ascent() + metrics.descent();
        const std::optional<double> lineHeight = paragraph.style.lineHeight;
        laid.layout->beginLayout();
        for (;;) {
            QTextLine line = laid.layout->createLine();
            if (!line.isValid()) break;
            line.setLineWidth(wrap);
            // With a positive finite lineHeight, every line advances exactly that much and sits
            // half the spare room lower. With lineHeight 19 and natural 14 the offset is 2.5; when
            // natural is larger the offset is 0.
            if (lineHeight && std::isfinite(*lineHeight) && *lineHeight > 0) {
                line.setPosition(QPointF(inset, y + std::max(0.0, (*lineHeight - natural) / 2)));
                y += *lineHeight;
            } else {
                line.setPosition(QPointF(inset, y));
                // Otherwise each line advances by the height QTextLine reports for it.
                y += line.height();
            }
        }
        laid.layout->endLayout();
        // Without out, the layout is destroyed at the end of the iteration; only y survives.
        if (out) out->push_back(std::move(laid));
    }
    return y;
}

double StyledLabel::heightFor(const StyledText &text, double width) { return layOut(text, width, nullptr); }

// Replaces the stored text and layouts, then resizes to the rounded width by the ceiling of the
// height. Width 100.4 and height 33.2 give 100 by 34; a negative or non-finite width gives 0.
void StyledLabel::setText(const StyledText &text, double width) {
    text_ = text;
    laid_.clear();
    const double height = layOut(text_, width, &laid_);
    resize(std::max(0, int(std::lround(finiteOr(width, 0)))), int(std::ceil(height)));
    update();
}

QString StyledLabel::text() const {
    QStringList lines;
    // Each paragraph is cleaned the same way as for drawing, and its line separators turn back
    // into '\n'.
    for (const StyledParagraph &paragraph : text_) lines << cleanText(paragraph.text()).replace(QChar::LineSeparator, QLatin1Char('\n'));
    return lines.join(QLatin1Char('\n'));
}

void StyledLabel::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Lines already carry their inset and y position, so every layout is drawn at the origin.
    for (const Laid &laid : laid_) laid.layout->draw(&painter, QPointF(0, 0));
}

// ---- FlippedView

FlippedView::FlippedView(QWidget *parent) : QWidget(parent) { setAutoFillBackground(false); }

void FlippedView::clear() {
    // A snapshot, because deleting or reparenting children changes children() while the loop runs.
    const QObjectList kids = children();
    // From the last, so each removal from the list of children is cheap.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        auto *widget = qobject_cast<QWidget *>(*it);
        if (!widget) continue;
        // A chip is hidden and detached at once, so it leaves children() straight away, but its
        // deletion waits for the event loop. Other widgets are deleted immediately, and non-widget
        // children stay.
        if (qobject_cast<Chip *>(widget)) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        } else {
            delete widget;
        }
    }
}

// ---- RuleView

RuleView::RuleView(bool dashed, QWidget *parent) : QWidget(parent), dashed_(dashed) {
    // The rule ignores the mouse, so presses reach the container beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
}

void RuleView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    if (dashed_) {
        QPen pen(ReadoutColors::ink(0.28), 1);
        pen.setDashPattern({3, 3});  // in pen widths, which are 1 point here
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        // Drawn at y 0.5 so the 1-point pen covers the first pixel row instead of straddling two.
        painter.drawLine(QPointF(0, 0.5), QPointF(width(), 0.5));
    } else {
        painter.fillRect(rect(), ReadoutColors::ink(0.1));
    }
}

// ---- Chip

namespace {
constexpr double chipSize = 9;
constexpr double chipKern = 1.44;
}  // namespace

// TabFocus lets the keyboard reach the chip, and it sizes itself from its title at construction.
Chip::Chip(const QString &title, bool compact, std::function<void(Chip &)> press, QWidget *parent)
    : QWidget(parent), onPress(std::move(press)), title_(title), compact_(compact) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(title_);
    setCursor(Qt::ArrowCursor);
    resize(sizeHint());
}

// Upper-cased title in the chip font. The colour is left empty because paintEvent sets the pen
// itself.
MonoText Chip::titleText(const QString &title) {
    const TextStyle style{chipSize, chipKern};
    return {title.toUpper(), style.font(), QColor()};
}

QSize Chip::sizeFor(const QString &title, bool compact) {
    const QSize text = Mono::measure(titleText(title));
    // Padding is 16 by 8 when compact and 20 by 12 otherwise, plus 2 for the border. A 60 by 11
    // text in a compact chip gives 78 by 21.
    return {text.width() + (compact ? 16 : 20) + 2, text.height() + (compact ? 8 : 12) + 2};
}

QSize Chip::sizeHint() const { return sizeFor(title_, compact_); }

void Chip::setTitle(const QString &title) {
    // An unchanged title skips the resize and repaint.
    if (title == title_) return;
    title_ = title;
    setAccessibleName(title_);
    resize(sizeHint());
    // Lets any layout holding the chip re-read the new sizeHint.
    updateGeometry();
    update();
}

void Chip::press() {
    // Checked here so keyboard and scripted presses obey disabling just as clicks do.
    if (!isEnabled()) return;
    if (onPress) onPress(*this);
}

void Chip::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const bool enabled = isEnabled();
    // Pressed tint only while enabled. The border alpha is 0.22 when disabled, 0.7 when hovered
    // and 0.45 otherwise.
    if (enabled && pressing_) painter.fillRect(rect(), ReadoutColors::ink(0.06));
    painter.setPen(QPen(ReadoutColors::ink(!enabled ? 0.22 : hovering_ ? 0.7 : 0.45), 1));
    painter.setBrush(Qt::NoBrush);
    // Inset by half a pixel so the 1-point border falls on the widget's outermost pixels.
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));

    const MonoText text = titleText(title_);
    const QSize size = Mono::measure(text);
    // Horizontally centred, then shifted right by half of chipKern. Vertically centred and raised
    // 1; drawText takes a baseline, so the ascent is added below.
    const double x = std::round((width() - size.width() + chipKern) / 2);
    const double y = std::round((height() - size.height()) / 2.0) - 1;
    painter.setFont(text.font);
    painter.setPen(ReadoutColors::ink(!enabled ? 0.45 : hovering_ ? 0.96 : 0.88));
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.drawText(QPointF(x, y + QFontMetricsF(text.font).ascent()), text.string);
}

void Chip::enterEvent(QEnterEvent *) {
    hovering_ = true;
    update();
}

void Chip::leaveEvent(QEvent *) {
    hovering_ = false;
    pressing_ = false;
    update();
}

void Chip::mousePressEvent(QMouseEvent *event) {
    // Other buttons are ignored so the event travels on to the parent.
    if (event->button() != Qt::LeftButton) return event->ignore();
    // A disabled chip takes the press without ever arming.
    pressing_ = isEnabled();
    update();
}

void Chip::mouseMoveEvent(QMouseEvent *event) {
    // While the button is held the chip keeps the mouse, so leaving shows up here.
    const bool inside = rect().contains(event->position().toPoint());
    // The chip has no mouse tracking, so moves arrive only while a button is held. Leaving disarms
    // the press for good, so coming back inside before release does not click.
    if (!inside && (hovering_ || pressing_)) {
        hovering_ = false;
        pressing_ = false;
        update();
    }
}

void Chip::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) return event->ignore();
    // A click needs both an armed press and a release inside the chip.
    const bool pressed = pressing_ && rect().contains(event->position().toPoint());
    pressing_ = false;
    update();
    // State is reset and the repaint queued before onPress, which may replace the content around
    // this chip.
    if (pressed) press();
}

void Chip::keyPressEvent(QKeyEvent *event) {
    // Only Space, Return or Enter with no modifier press the chip; anything else goes to QWidget,
    // so Tab navigation keeps working.
    if (event->modifiers() == Qt::NoModifier &&
        (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter))
        press();
    else
        QWidget::keyPressEvent(event);
}

void Chip::changeEvent(QEvent *event) {
    if (event->type() == QEvent::EnabledChange) {
        // Disabling mid-press disarms, so a later release does nothing.
        if (!isEnabled()) pressing_ = false;
        update();
    }
    QWidget::changeEvent(event);
}

// ---- look-up

Chip *findChip(QWidget *root, const QString &title) {
    if (!root) return nullptr;
    const QString wanted = title.toUpper();
    // std::function lets the lambda call itself.
    const std::function<Chip *(QWidget *)> search = [&](QWidget *widget) -> Chip * {
        // A widget hidden relative to root is pruned together with its subtree; root itself is
        // always searched.
        if (widget != root && !widget->isVisibleTo(root)) return nullptr;
        if (auto *chip = qobject_cast<Chip *>(widget); chip && chip->title().toUpper() == wanted) return chip;
        // Top-level windows parented here, such as menus, are not searched.
        for (QObject *kid : widget->children())
            if (auto *child = qobject_cast<QWidget *>(kid); child && !child->isWindow())
                if (Chip *found = search(child)) return found;
        return nullptr;
    };
    return search(root);
}

}  // namespace tarsel
