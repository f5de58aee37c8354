#pragma once
// One status glyph as a widget, scaled to its width. It lets clicks through unless
// its owner turns that off to handle them.
#include <QColor>
#include <QWidget>

#include "GlyphState.hpp"

namespace tarsel {

class GlyphView : public QWidget {
    Q_OBJECT
public:
    explicit GlyphView(QWidget *parent = nullptr);

    GlyphState state() const { return state_; }
    void setState(GlyphState state);
    QColor color() const { return color_; }
    void setColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    GlyphState state_ = GlyphState::collecting;
    QColor color_;
};

}  // namespace tarsel
