#pragma once
// The head of the tray menu for one reading: the glyph, "Tarsel — " and the state,
// and a second line with what was observed. 300 × 44 points. It draws in the label
// colour it is given, or else in the palette's text colour.
#include <QWidget>
#include <optional>

#include "FeedReading.hpp"
#include "readout/GlyphView.hpp"
#include "readout/MonoLabel.hpp"

namespace tarsel {

class MenuHeader : public QWidget {
    Q_OBJECT
public:
    explicit MenuHeader(const FeedReading &reading, QWidget *parent = nullptr);
    MenuHeader(const FeedReading &reading, const QColor &labelColor, QWidget *parent = nullptr);

    const FeedReading &reading() const { return reading_; }
    GlyphView *glyph() const { return glyph_; }
    MonoLabel *title() const { return title_; }
    MonoLabel *line() const { return line_; }

    // The second line's text for a reading.
    static QString lineText(const FeedReading &reading);

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyColor();

    FeedReading reading_;
    std::optional<QColor> labelColor_;
    GlyphView *glyph_;
    MonoLabel *title_;
    MonoLabel *line_;
};

}  // namespace tarsel
