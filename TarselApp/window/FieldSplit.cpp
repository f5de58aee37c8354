/*
 * Holds the field pane and a collapsible inspector side by side, with shown_ as the record of
 * whether the inspector is open. setInspectorShown either sizes at once or runs an animation whose
 * values feed applyInspectorWidth. Dragging the divider updates the same flag, and both paths
 * report through onInspectorToggled.
 */
#include "window/FieldSplit.hpp"

#include <QEasingCurve>
#include <QVariantAnimation>

namespace tarsel {

FieldSplit::FieldSplit(QWidget *pane, QWidget *inspector, QWidget *parent)
    : QSplitter(Qt::Horizontal, parent), inspector_(inspector), animation_(new QVariantAnimation(this)) {
    setHandleWidth(1);
    setChildrenCollapsible(true);
    setStyleSheet("QSplitter::handle { background: rgba(255, 255, 255, 20); }");
    pane->setMinimumWidth(fieldMinimum);
    inspector->setMinimumWidth(inspectorMinimum);
    inspector->setMaximumWidth(inspectorMaximum);
    addWidget(pane);
    addWidget(inspector);
    setCollapsible(0, false);
    setCollapsible(1, true);
    // Only the pane stretches, so widening the window leaves the inspector's width alone.
    setStretchFactor(0, 1);
    setStretchFactor(1, 0);
    applyInspectorWidth(0);
    animation_->setDuration(240);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { applyInspectorWidth(v.toInt()); });
    // While it slides, the inspector passes through widths below its minimum.
    connect(animation_, &QVariantAnimation::finished, this, [this] { inspector_->setMinimumWidth(inspectorMinimum); });
    // Dragging the divider open or shut counts as showing or hiding the inspector.
    connect(this, &QSplitter::splitterMoved, this, [this] {
        const bool nowShown = sizes().value(1) > 0;
        if (nowShown == shown_) return;
        shown_ = nowShown;
        if (onInspectorToggled) onInspectorToggled(shown_);
    });
}

void FieldSplit::applyInspectorWidth(int width) {
    // A hidden item takes no size: show it before sizing it, hide it once it is shut.
    if (width > 0) inspector_->setVisible(true);
    const int total = std::max(0, this->width() - handleWidth());
    // The pane takes the rest. A 1200-wide splitter with a 1-pixel handle and a 300-wide inspector
    // gives {899, 300}.
    setSizes({std::max(0, total - width), width});
    if (width == 0) inspector_->setVisible(false);
}

void FieldSplit::setInspectorShown(bool shown, bool animated, bool keepInPlace) {
    if (shown == shown_) return;
    if (keepInPlace && beforeToggle) beforeToggle();
    shown_ = shown;
    animation_->stop();
    const int target = shown ? inspectorWidth : 0;
    if (!animated || reduceMotion_) {
        inspector_->setMinimumWidth(inspectorMinimum);
        applyInspectorWidth(target);
    } else {
        // The minimum comes back when the animation finishes, or at once on an immediate change.
        inspector_->setMinimumWidth(0);
        inspector_->setVisible(true);
        // Starting from the current width lets a reversal mid-slide carry on from where it is.
        animation_->setStartValue(sizes().value(1));
        animation_->setEndValue(target);
        animation_->start();
    }
    // Listeners hear the new state when the slide starts, not when it ends.
    if (onInspectorToggled) onInspectorToggled(shown);
}

void FieldSplit::toggleInspector() { setInspectorShown(!shown_, true); }

QString FieldSplit::toggleTitle() const { return shown_ ? "Hide Inspector" : "Show Inspector"; }

}  // namespace tarsel
