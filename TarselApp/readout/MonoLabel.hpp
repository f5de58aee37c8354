#pragma once
// A one-line run of monospaced text, painted rather than laid out by QLabel so that
// nothing the Core sends is ever read as markup, several colours can share one line,
// and the tail is cut with an ellipsis when it does not fit. Text sits at the top of
// the frame; line breaks and other control characters show as spaces.
#include <QColor>
#include <QList>
#include <QPixmap>
#include <QVariantAnimation>
#include <QWidget>

#include "labels/Mono.hpp"

namespace tarsel {

class MonoLabel : public QWidget {
    Q_OBJECT
public:
    struct Run {
        QString text;
        QColor color;
        bool operator==(const Run &) const = default;
    };

    explicit MonoLabel(QWidget *parent = nullptr);

    // Size and letter spacing in points.
    void setStyle(double size, double spacing, Mono::Weight weight = Mono::Weight::regular);
    void setText(const QString &text, const QColor &color);
    void setRuns(const QList<Run> &runs);

    QList<Run> runs() const { return runs_; }
    QString text() const;
    // Unrounded advance and line height (ascent + descent) of the whole text.
    QSizeF textSize() const;
    double ascent() const;

    // Cross-fades from `before` (what the label looked like) to its current text.
    void fadeFrom(const QPixmap &before, int milliseconds);
    bool fading() const { return fade_.state() == QAbstractAnimation::Running; }
    // The width the fading picture needs, 0 when not fading.
    int fadingWidth() const;

signals:
    void fadeFinished();

public:

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void paintText(QPainter &painter) const;

    QList<Run> runs_;
    QPixmap before_;
    QVariantAnimation fade_;
};

}  // namespace tarsel
