#pragma once
// Paints the label overlay's snapshots on the main thread and runs their opacity fades.
//
// The render thread only says where each item goes and what opacity it is heading for;
// here each key's displayed opacity moves towards that target over time. Time is passed
// in (seconds on CLOCK_MONOTONIC), so nothing here owns a timer: the view calls show()
// with each new snapshot, paint() from paintEvent, and keeps scheduling repaints (for
// instance a 16 ms QTimer calling update()) for as long as animating() says so.
#include <QEasingCurve>
#include <QPainter>
#include <memory>
#include <string>
#include <unordered_map>

#include "labels/FieldLabelOverlay.hpp"

namespace tarsel {

class LabelPainter {
public:
    LabelPainter();

    // Takes the newest snapshot. A key whose target changed starts a fade from the opacity
    // it shows at `now`; new keys start from 0; keys that left the snapshot are dropped.
    void show(std::shared_ptr<const OverlaySnapshot> snapshot, double now);
    void paint(QPainter &painter, double now) const;
    // Whether a fade (of an item or of the whole layer) is still running at `now`.
    bool animating(double now) const;

    // Fades the whole label layer in or out (ease-out; at once under reduced motion).
    void setLabelsShown(bool shown, double duration, double now);
    // The desktop's reduced-motion setting; snapshots also carry the overlay's.
    void setReduceMotion(bool on);

    // Opacity of one item as displayed at `now` (layer alpha not included); 0 when unknown.
    double opacity(const std::string &key, double now) const;
    double layerAlpha(double now) const;

private:
    struct Fade {
        double from = 0, to = 0, start = 0, duration = 0;
        bool easeOut = false;
        double at(double now, const QEasingCurve &curve) const;
        bool running(double now) const { return duration > 0 && now < start + duration; }
        void settle() { from = to, duration = 0; }
    };

    bool reduced() const;

    std::shared_ptr<const OverlaySnapshot> snapshot_;
    std::unordered_map<std::string, Fade> fades_;
    Fade layer_{1, 1, 0, 0, true};
    bool reduceMotion_ = false;
    QEasingCurve easeOut_;
};

}  // namespace tarsel
