/*
 * Builds a fixed-size dialog with the app's name in a larger bold label, the application version
 * under it, and a painted credits block. The credits widget stacks its lines top to bottom with a
 * running offset. It centres each line across its width. It picks white or black ink by whether
 * the palette's window colour is dark.
 */
#include "window/AboutDialog.hpp"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "labels/Mono.hpp"

namespace tarsel {

namespace {

// The credits, drawn line by line: two lines of purpose, a short rule, the maker's
// mark with its line, and the copyright.
class Credits final : public QWidget {
public:
    // This minimum is the room the dialog's layout reserves for the painted lines below.
    explicit Credits(QWidget *parent) : QWidget(parent) { setMinimumSize(300, 120); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A lightness under 128 of 255 counts as a dark window. Each colour is the base with its
        // own alpha, so tone(0.4) is 40% opaque.
        const bool dark = palette().color(QPalette::Window).lightness() < 128;
        const QColor base = dark ? Qt::white : Qt::black;
        auto tone = [&](double alpha) {
            QColor c = base;
            c.setAlphaF(alpha);
            return c;
        };
        double y = 0;
        auto line = [&](const QString &text, double size, double tracking, double alpha, double offsetX = 0) {
            const MonoText t = Mono::text(text, size, tracking, Mono::Weight::regular, tone(alpha));
            const QSize s = Mono::measure(t);
            const double lineHeight = s.height() * 1.5;
            p.setFont(t.font);
            p.setPen(t.color);
            // With offsetX, the text and a blank strip that wide are centred together. Width 300,
            // text 188 and offset 12 give x = 62, which leaves 50 to 62 free.
            const double x = (width() - s.width() - offsetX) / 2 + offsetX;
            // The baseline centres the glyphs in a box 1.5 times the measured height. With height
            // 12, ascent 9 and descent 3, the box is 18 and the baseline lands 12 below y.
            p.drawText(QPointF(x, y + (lineHeight + QFontMetricsF(t.font).ascent() - QFontMetricsF(t.font).descent()) / 2),
                       text);
            y += lineHeight;
            return x;
        };
        line("MAKES COMPUTATION PERCEPTIBLE", 8.5, 1.87 / 8.5, 0.72);
        line("WHILE IT IS HAPPENING", 8.5, 1.87 / 8.5, 0.72);
        y += 6;
        p.fillRect(QRectF((width() - 40) / 2.0, y, 40, 1), tone(0.14));
        // Steps past the 1-pixel rule and a 10-pixel gap before the mark line.
        y += 1 + 10;
        // The mark: an upright frame with a bar across, 12 points square.
        const double markY = y + 4;
        // markY is taken before this call moves y down, so the mark starts near this line's top.
        // The returned x puts the mark in the 12-wide strip left of the text.
        const double textX = line(" AN INSTRUMENT BY HALVERD", 8.5, 2.21 / 8.5, 0.6, 12);
        p.save();
        p.translate(textX - 12, markY);
        // The mark is drawn in 16-unit coordinates and scaled by 0.75 to fit the 12-point square.
        p.scale(0.75, 0.75);
        p.setPen(QPen(tone(0.72), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(2.5, 1.5, 8, 13));
        p.fillRect(QRectF(6, 7, 9, 2), tone(0.72));
        p.restore();
        line("© 2026 HALVERD · TARSEL", 8, 1.44 / 8, 0.4);
    }
};

}  // namespace

AboutDialog::AboutDialog(QWidget *parent) : QDialog(parent) {
    setWindowTitle("About Tarsel");
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(36, 28, 36, 24);
    layout->setSpacing(6);
    auto *name = new QLabel("Tarsel", this);
    // Plain text, so neither label is ever read as rich text.
    name->setTextFormat(Qt::PlainText);
    name->setAlignment(Qt::AlignCenter);
    QFont nameFont = name->font();
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.4);
    nameFont.setBold(true);
    name->setFont(nameFont);
    auto *version = new QLabel("Version " + QApplication::applicationVersion(), this);
    version->setTextFormat(Qt::PlainText);
    version->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);
    layout->addWidget(version);
    layout->addSpacing(10);
    layout->addWidget(new Credits(this));
    // Locks the dialog to the size its layout asks for, so it cannot be resized.
    setFixedSize(sizeHint());
}

}  // namespace tarsel
