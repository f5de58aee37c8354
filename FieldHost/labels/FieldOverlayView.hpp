#pragma once
// The still layer between the FIELD and its words: a fine dot grain, a vignette and a
// fade along the top edge. It never takes input and changes only with its size, so it is
// drawn once per size (and pixel ratio) into an image that each repaint just copies.
#include <QImage>
#include <QWidget>

namespace tarsel {

class FieldOverlayView : public QWidget {
    Q_OBJECT
public:
    explicit FieldOverlayView(QWidget *parent = nullptr);

    // The decoration for a w × h point area at the given pixel ratio.
    static QImage render(QSize size, double devicePixelRatio);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage cache_;
    QSize cacheSize_;
};

}  // namespace tarsel
