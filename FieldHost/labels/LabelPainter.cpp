/*
 * Keeps one fade per overlay item key plus one for the whole label layer, and paints the current
 * snapshot with each item's faded opacity times the layer's. show() retargets item fades from each
 * new snapshot, setLabelsShown() retargets the layer, and setReduceMotion() settles fades.
 * opacity(), layerAlpha(), animating() and paint() only evaluate fades at the time they are given.
 * Under reduced motion, from the desktop flag or the snapshot's, changes made by show() and
 * setLabelsShown() land at once.
 */
#include "labels/LabelPainter.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

namespace tarsel {

double LabelPainter::Fade::at(double now, const QEasingCurve &curve) const {
    // A fade with no duration, or whose end has passed, reports its target; the negated comparison
    // also sends a NaN time there.
    if (duration <= 0 || !(now < start + duration)) return to;
    const double t = std::clamp((now - start) / duration, 0.0, 1.0);
    // Example: halfway through a fade from 0 to 1, t is 0.5; linear gives 0.5, while the ease-out
    // curve gives a value ahead of it.
    const double eased = easeOut ? curve.valueForProgress(t) : t;
    return from + (to - from) * eased;
}

LabelPainter::LabelPainter() : easeOut_(QEasingCurve::BezierSpline) {
    // Control points (0,0) and (0.58,1) make an ease-out: fast at first, slowing towards the end.
    easeOut_.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
}

bool LabelPainter::reduced() const { return reduceMotion_ || (snapshot_ && snapshot_->reduceMotion); }

void LabelPainter::show(std::shared_ptr<const OverlaySnapshot> snapshot, double now) {
    if (!snapshot) return;
    snapshot_ = std::move(snapshot);
    const bool instant = reduced();

    for (const OverlayItem &item : snapshot_->items) {
        // try_emplace gives a new key a zeroed Fade, so it fades in from 0.
        Fade &fade = fades_.try_emplace(item.key).first->second;
        if (fade.to != item.opacity) {
            // Starting from the value shown now keeps a reversal smooth: a fade from 0 to 1
            // reversed while showing 0.6 runs from 0.6 to 0.
            const double shown = fade.at(now, easeOut_);
            const bool rising = item.opacity > fade.to;
            // Rising fades use the item's fade-in duration and the ease-out curve; falling fades
            // use its fade-out duration and run linearly.
            fade = Fade{shown, item.opacity, now, rising ? item.fade.in : item.fade.out, rising};
        }
        if (instant) fade.settle();
    }
    // Items that left the snapshot leave at once, as their layers would.
    if (fades_.size() > snapshot_->items.size()) {
        // The views point into strings owned by the snapshot, which snapshot_ keeps alive while
        // the erase runs.
        std::unordered_set<std::string_view> keys;
        for (const OverlayItem &item : snapshot_->items) keys.insert(item.key);
        std::erase_if(fades_, [&](const auto &entry) { return !keys.count(entry.first); });
    }
    if (instant) layer_.settle();
}

void LabelPainter::setLabelsShown(bool shown, double duration, double now) {
    const double target = shown ? 1 : 0;
    const double current = layer_.at(now, easeOut_);
    // Non-finite durations and reduced motion snap, negative ones clamp to 0; the layer always
    // starts from the alpha it shows now.
    layer_ = Fade{current, target, now, reduced() || !std::isfinite(duration) ? 0 : std::max(duration, 0.0), true};
}

void LabelPainter::setReduceMotion(bool on) {
    reduceMotion_ = on;
    if (on) {
        // Only switching on settles; switching off leaves values where they are.
        for (auto &[key, fade] : fades_) fade.settle();
        layer_.settle();
    }
}

double LabelPainter::opacity(const std::string &key, double now) const {
    const auto found = fades_.find(key);
    return found == fades_.end() ? 0 : found->second.at(now, easeOut_);
}

double LabelPainter::layerAlpha(double now) const { return layer_.at(now, easeOut_); }

bool LabelPainter::animating(double now) const {
    if (layer_.running(now)) return true;
    return std::any_of(fades_.begin(), fades_.end(), [&](const auto &entry) { return entry.second.running(now); });
}

void LabelPainter::paint(QPainter &painter, double now) const {
    if (!snapshot_) return;
    const double layer = layerAlpha(now);
    if (layer <= 0) return;
    // The painter's own opacity is multiplied in and restored afterwards, so an outer opacity
    // still applies.
    const double saved = painter.opacity();
    for (const OverlayItem &item : snapshot_->items) {
        const double alpha = opacity(item.key, now) * layer;
        if (alpha <= 0 || item.image.isNull()) continue;
        painter.setOpacity(saved * alpha);
        if (item.line) painter.fillRect(*item.line, LabelColor::ink(0.45).qColor());
        painter.drawImage(item.imageOrigin(), item.image);
    }
    painter.setOpacity(saved);
}

}  // namespace tarsel
