/*
 * The view owns a render thread, a drawable ring, a label overlay and a label painter, and builds
 * its presenter on first show. Finished frames and label snapshots come back from the render
 * thread under incomingLock_. A single queued update then lets the main-thread paint take the
 * newest of each, draw the frame's pixels and report that frame as presented. Mouse, wheel and
 * pinch events pass guard(), reach the engine as FieldInput and wake the presenter. Hover and
 * selection changes go through updateFocus into label work queued on the render thread. Resizes
 * recompute the drawable's pixel size and re-pin the kept world point.
 */
#include "view/FieldView.hpp"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>
#include <cmath>

#include "engine/FieldEngine.hpp"
#include "labels/FieldLabelOverlay.hpp"
#include "labels/FieldOverlayView.hpp"
#include "labels/LabelPainter.hpp"
#include "labels/Mono.hpp"
#include "present/DrawableRing.hpp"
#include "present/MediaClock.hpp"
#include "present/RenderThread.hpp"
#include "present/ViewDisplayLinkDriver.hpp"
#include "view/FieldDesign.hpp"
#include "view/ReduceMotion.hpp"

namespace tarsel {

namespace {

// The labels' layer: paints what the label painter holds, never takes input.
class LabelsView final : public QWidget {
public:
    LabelsView(LabelPainter &painter, QWidget *parent) : QWidget(parent), painter_(painter) {
        // Clicks and drags fall through to FieldView beneath, so the label layer never steals
        // hover, press or wheel input.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        // The painter gets the media clock's time at this paint, not the time its snapshot
        // arrived.
        painter_.paint(p, mediaClock());
    }

private:
    LabelPainter &painter_;
};

// std::lround rounds halves away from zero, so 1001.25 gives 1001 and 1001.5 gives 1002;
// resizeDrawable then clamps the result to at least 1.
long roundAway(double v) { return std::lround(v); }

}  // namespace

// The render thread is only created here; it is started, and the presenter built, in enterWindow.
FieldView::FieldView(FieldEngine &engine, PresentationBackend backend, Pacing pacing, QWidget *parent)
    : QWidget(parent),
      engine_(engine),
      backend_(backend),
      pacing_(pacing),
      renderThread_(std::make_unique<RenderThread>()),
      drawables_(std::make_unique<DrawableRing>(engine)),
      labels_(std::make_unique<FieldLabelOverlay>()),
      labelPainter_(std::make_unique<LabelPainter>()) {
    Mono::logicalDpi();  // read once here, so the render thread never asks the screen
    // Every paint covers the whole rect, either with the frame image or the background fill, so Qt
    // need not clear first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Button-less moves then reach mouseMoveEvent, which drives hover.
    setMouseTracking(true);
    // Focus on click or tab lets Escape reach keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::OpenHandCursor);
    overlay_ = new FieldOverlayView(this);
    // Created after the overlay, so this sibling stacks above it; both are sized to the view in
    // resizeEvent.
    labelsView_ = new LabelsView(*labelPainter_, this);
    // Each start gives one labels repaint about 16 ms later; paintEvent restarts it while the
    // painter reports an animation, and setLabelsShown starts it.
    fadeTimer_.setSingleShot(true);
    fadeTimer_.setInterval(16);
    connect(&fadeTimer_, &QTimer::timeout, this, [this] { labelsView_->update(); });
}

FieldView::~FieldView() {
    // The presenter's display link lives on the render thread and goes there; the thread
    // stops before anything its blocks refer to goes away.
    renderThread_->performAndWait([this] { presenter_.reset(); });
    renderThread_.reset();
}

std::optional<FrameCamera> FieldView::lastFrameCamera() const {
    // No camera exists until the presenter does, which happens on first show.
    return presenter_ ? presenter_->lastCamera() : std::nullopt;
}

double FieldView::renderScale() const {
    // An explicit load scale wins; otherwise the device pixel ratio is capped, so a ratio of 2.0
    // renders at 1.25 and 1.0 stays 1.0.
    if (loadScale_) return *loadScale_;
    const double backing = window() && window()->windowHandle() ? devicePixelRatioF() : 1.0;
    return std::min(backing, FieldDesign::maxBackingScale);
}

void FieldView::setLoadScale(std::optional<double> scale) {
    // NaN, infinity, zero or a negative value counts as no override instead of being stored.
    if (scale && !(std::isfinite(*scale) && *scale > 0)) scale.reset();
    loadScale_ = scale;
    // Applied at once, so the drawable's pixel size follows the new scale.
    resizeDrawable();
}

double FieldView::displayRate() const {
    // Prefers this window's screen, then the primary screen; a rate of 0, negative or non-finite
    // falls back to 60 Hz.
    QScreen *screen = window() && window()->windowHandle() ? window()->windowHandle()->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    const double hz = screen ? screen->refreshRate() : 0;
    return hz > 0 && std::isfinite(hz) ? hz : 60;
}

void FieldView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    enterWindow();
}

void FieldView::enterWindow() {
    // Every show calls this, but only the first one gets past here, so the thread, presenter and
    // connections below are set up once.
    if (presenter_) return;
    // The thread must run before the presenter is built, since the presenter is handed this
    // thread.
    renderThread_->startAndWait();
    auto driver = std::make_unique<ViewDisplayLinkDriver>(*drawables_);
    presenter_ = std::make_unique<FieldPresenter>(engine_, std::move(driver), *renderThread_, *drawables_, pacing_);
    presenter_->setLabels(labels_.get());
    // receiveFrame only stores the frame under the lock and posts an update, so this sink may be
    // called off the main thread.
    presenter_->setFrameSink([this](PresentedFrame frame) { receiveFrame(std::move(frame)); });

    // Without a native handle the labels assume 2.0, unlike renderScale, which assumes 1.0.
    const double scale = window()->windowHandle() ? devicePixelRatioF() : 2.0;
    const bool reduce = ReduceMotion::shared().enabled();
    labelPainter_->setReduceMotion(reduce);
    // Must follow presenter creation because onLabels does nothing without a presenter; the label
    // list and counts are copied into the lambda because it runs later on the render thread.
    onLabels([scale, reduce, labels = annotations_.labels(), agents = annotations_.activeAgentCount(),
              machines = annotations_.machineCount()](FieldLabelOverlay &overlay) {
        overlay.setScale(scale);
        overlay.setReduceMotion(reduce);
        overlay.setLabels(labels);
        overlay.setSummaryValues(agents, machines);
    });
    // The painter is updated on the main thread and the overlay on the render thread, so both
    // follow a change.
    connect(&ReduceMotion::shared(), &ReduceMotion::changed, this, [this](bool on) {
        labelPainter_->setReduceMotion(on);
        onLabels([on](FieldLabelOverlay &overlay) { overlay.setReduceMotion(on); });
    });
    // presenter_ is set now, so the drawable size goes through the presenter before it starts.
    resizeDrawable();
    presenter_->start(displayRate());
    // Without a native handle, screen changes are not followed.
    if (QWindow *handle = window()->windowHandle())
        connect(handle, &QWindow::screenChanged, this, [this] { screenChanged(); });
    // Any selection or hover set before the first show is pushed to the labels now, since
    // updateFocus returned early until here.
    updateFocus();
}

void FieldView::screenChanged() {
    // A new screen may have a different pixel ratio, so the drawable is resized even before a
    // presenter exists.
    resizeDrawable();
    if (!presenter_) return;
    const double scale = devicePixelRatioF();
    onLabels([scale](FieldLabelOverlay &overlay) { overlay.setScale(scale); });
    presenter_->setDisplayRate(displayRate());
}

void FieldView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The overlay and labels always cover the whole view.
    overlay_->setGeometry(rect());
    labelsView_->setGeometry(rect());
    resizeDrawable();
}

void FieldView::resizeDrawable() {
    const double w = width(), h = height();
    // A zero-size view, for example before layout, is skipped entirely.
    if (w <= 0 || h <= 0) return;
    const double scale = renderScale();
    // Example: 801×600 points at scale 1.25 gives 1001.25 and 750, so the drawable is 1001×750
    // pixels.
    const auto pw = static_cast<uint32_t>(std::max(1L, roundAway(w * scale)));
    const auto ph = static_cast<uint32_t>(std::max(1L, roundAway(h * scale)));
    if (presenter_)
        presenter_->setDrawableSize(pw, ph);
    else
        drawables_->setSize(pw, ph);  // the render thread has not started yet
    // The engine works in view points, not pixels.
    engine_.resize(w, h);
    // After the engine learns the new size, the armed world point is put back under its recorded
    // view point.
    if (keep_) engine_.keep(keep_->wx, keep_->wy, keep_->vx, keep_->vy);
    // Wakes the presenter so a frame at the new size is drawn.
    if (presenter_) presenter_->wake(Wake::change);
}

// Frames and labels ---------------------------------------------------------------

void FieldView::receiveFrame(PresentedFrame frame) {
    std::lock_guard guard(incomingLock_);
    // A newer frame replaces one not yet painted, so only the newest is ever drawn.
    incoming_ = std::move(frame);
    // A waiting label snapshot is dropped; the next paint then uses only the labels this frame
    // carries, if any.
    incomingLabels_.reset();
    scheduleUpdate();
}

void FieldView::receiveLabels(std::shared_ptr<const OverlaySnapshot> labels) {
    std::lock_guard guard(incomingLock_);
    // A label-only snapshot replaces any earlier one still waiting.
    incomingLabels_ = std::move(labels);
    scheduleUpdate();
}

// Called under incomingLock_: one queued repaint at a time, however many frames arrive.
void FieldView::scheduleUpdate() {
    // paintEvent clears this flag under the same lock, so anything arriving after its swap posts a
    // fresh update.
    if (updatePosted_) return;
    updatePosted_ = true;
    // The queued call runs update() on the view's thread instead of the caller's.
    QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
}

void FieldView::onLabels(std::function<void(FieldLabelOverlay &)> change) {
    // Before the first show, changes are not applied; enterWindow then replays labels, counts and
    // focus.
    if (!presenter_) return;
    renderThread_->perform([this, change = std::move(change)] {
        change(*labels_);
        // Handing the new snapshot straight to the view shows the new layout without waiting for
        // the next frame.
        receiveLabels(labels_->snapshot());
    });
}

QImage FieldView::latestFrameImage() const {
    std::lock_guard guard(incomingLock_);
    // A frame not yet painted wins over the one on screen; copy() detaches the result from the
    // drawable's pixels.
    if (incoming_) return incoming_->drawable->pixels().copy();
    return shown_ ? shown_->drawable->pixels().copy() : QImage();
}

void FieldView::paintEvent(QPaintEvent *) {
    std::optional<PresentedFrame> arrived;
    std::shared_ptr<const OverlaySnapshot> labels;
    {
        std::lock_guard guard(incomingLock_);
        // Cleared with the swap, so exactly one later arrival posts the next update.
        updatePosted_ = false;
        arrived.swap(incoming_);
        labels.swap(incomingLabels_);
    }
    const double now = mediaClock();
    if (arrived) {
        // The frame's own labels go first, so a standalone snapshot that arrived later is shown
        // over them.
        if (arrived->labels) labelPainter_->show(arrived->labels, now);
        shown_ = std::move(arrived);
    }
    if (labels) labelPainter_->show(labels, now);

    QPainter p(this);
    if (shown_) {
        const QImage &image = shown_->drawable->pixels();
        // The drawable is in render pixels and is stretched to the view, so 1000×750 pixels fill
        // an 800×600 view.
        p.drawImage(QRectF(rect()), image, QRectF(image.rect()));
    } else {
        p.fillRect(rect(), FieldDesign::background);
    }
    p.end();
    // Reported only after painting ends, and only for a newly arrived frame, not for repaints of
    // the same one.
    if (arrived && presenter_) presenter_->presented(*shown_, mediaClock());
    if (labelPainter_->animating(now)) fadeTimer_.start();
}

// Selection and focus ---------------------------------------------------------------

std::optional<std::pair<double, double>> FieldView::positionOf(const Hit &hit) const {
    // Strata have no point of their own.
    if (hit.kind == Hit::Kind::stratum) return std::nullopt;
    // A mass note, or any note with a nonzero world point, gives the position; a non-mass note at
    // exactly (0, 0) falls back to the hit's own coordinates.
    if (auto note = annotations_.note(hit.id); note && (note->kind == EntityNote::Kind::mass || note->wx != 0 || note->wy != 0))
        return std::pair{note->wx, note->wy};
    return std::pair{hit.x, hit.y};
}

void FieldView::updateFocus() {
    // The selection wins over hover, and hover counts only for disturbances.
    const Hit *focus = selection_ ? &*selection_
                       : hover_ && hover_->kind == Hit::Kind::disturbance ? &*hover_
                                                                          : nullptr;
    if (!presenter_) return;
    std::optional<EntityNote> note;
    std::string id;
    double wx = 0, wy = 0;
    if (focus) {
        note = annotations_.note(focus->id);
        id = focus->id;
        // The else branch covers strata, for which positionOf gives nothing.
        if (auto position = positionOf(*focus)) std::tie(wx, wy) = *position;
        else wx = focus->x, wy = focus->y;
    }
    // True only when the focus came from the selection rather than hover.
    const bool selected = focus && selection_;
    onLabels([note = std::move(note), id = std::move(id), wx, wy, selected](FieldLabelOverlay &overlay) {
        overlay.setFocus(note, id, wx, wy, selected);
    });
}

void FieldView::tellDelegate(const std::optional<Hit> &hit) {
    if (delegate) delegate->fieldViewDidSelect(*this, hit);
}

void FieldView::clearSelectionAndTell() {
    selection_.reset();
    updateFocus();
    tellDelegate(std::nullopt);
}

void FieldView::setSelection(std::optional<Hit> hit) {
    selection_ = std::move(hit);
    updateFocus();
}

void FieldView::setAnnotations(Annotations annotations) {
    annotations_ = std::move(annotations);
    if (selection_ && !annotations_.note(selection_->id)) {
        selection_.reset();
        tellDelegate(std::nullopt);
    }
    if (hover_ && !annotations_.note(hover_->id)) hover_.reset();
    onLabels([labels = annotations_.labels(), agents = annotations_.activeAgentCount(),
              machines = annotations_.machineCount()](FieldLabelOverlay &overlay) {
        overlay.setLabels(labels);
        overlay.setSummaryValues(agents, machines);
        overlay.layout();
    });
    updateFocus();
}

void FieldView::select(const std::optional<std::string> &entityId) {
    // Unlike selectEntity and clicks, this never tells the delegate.
    std::optional<EntityNote> note = entityId ? annotations_.note(*entityId) : std::nullopt;
    if (note && (note->kind == EntityNote::Kind::mass || note->wx != 0 || note->wy != 0)) {
        // Reselecting the current id changes nothing and skips refocusing.
        if (selection_ && selection_->id == *entityId) return;
        selection_ = Hit{note->kind == EntityNote::Kind::mass ? Hit::Kind::mass : Hit::Kind::disturbance, *entityId,
                         note->wx, note->wy};
    } else {
        // An unknown id, or a note with no usable position, clears the selection.
        selection_.reset();
    }
    updateFocus();
}

bool FieldView::selectEntity(const std::string &entityId) {
    auto note = annotations_.note(entityId);
    auto camera = lastFrameCamera();
    // Needs a frame on screen, since its camera maps the note's world point to a view point.
    if (!note || !presenter_ || !camera) return false;
    const auto p = camera->toView(note->wx, note->wy);
    auto picked = engine_.pick(p.x, p.y);
    // Fails when something else is on top at that point, so only what a click there would pick can
    // be selected.
    if (!picked || picked->id != entityId) return false;
    auto selected = engine_.select(p.x, p.y, mediaClock());
    if (!selected) return false;
    presenter_->wake(Wake::input);
    selection_ = selected;
    updateFocus();
    tellDelegate(selection_);
    return true;
}

void FieldView::keepSelectionInPlace() {
    auto camera = lastFrameCamera();
    // Disarmed when nothing is selected or no frame has a camera yet; every gesture and zoom
    // command also resets it.
    if (!selection_ || !camera) {
        keep_.reset();
        return;
    }
    const auto [wx, wy] = positionOf(*selection_).value_or(std::pair{selection_->x, selection_->y});
    const auto v = camera->toView(wx, wy);
    keep_ = Keep{wx, wy, v.x, v.y};
}

void FieldView::setLabelsShown(bool shown, double duration) {
    // With reduced motion the change is instant, duration 0.
    labelPainter_->setLabelsShown(shown, ReduceMotion::shared().enabled() ? 0 : duration, mediaClock());
    labelsView_->update();
    // Started so the fade is repainted.
    fadeTimer_.start();
}

// Gestures ----------------------------------------------------------------------------

bool FieldView::guard() {
    // When live input is off, the caller drops the event after onIgnoredInput; otherwise
    // onInteraction runs first.
    if (!acceptsLiveInput) {
        if (onIgnoredInput) onIgnoredInput();
        return false;
    }
    if (onInteraction) onInteraction();
    return true;
}

void FieldView::send(const FieldInput &input) {
    // Each input is stamped with the media clock's time.
    engine_.input(input, mediaClock());
    if (presenter_) presenter_->wake(Wake::input);
}

void FieldView::wheelEvent(QWheelEvent *event) {
    event->accept();
    if (!guard()) return;
    // Pixel deltas from precise devices are used one to one; wheel notches arrive as angle deltas
    // of 120 each and become 40 points.
    const bool precise = !event->pixelDelta().isNull();
    const double k = precise ? 1 : FieldDesign::pointsPerWheelLine;
    const QPointF delta = precise ? QPointF(event->pixelDelta()) : QPointF(event->angleDelta()) / 120.0;
    keep_.reset();
    if (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) {
        const QPointF at = event->position();
        // One notch away from the user gives dy 1 and k 40, so the factor is exp(0.48), about
        // 1.62; a notch back gives about 0.62.
        send(FieldInput::zoom(std::exp(0.012 * k * delta.y()), at.x(), at.y()));
    } else {
        // Negated, so one notch away pans by (0, -40).
        send(FieldInput::pan(-delta.x() * k, -delta.y() * k));
    }
}

bool FieldView::event(QEvent *event) {
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            if (guard()) {
                keep_.reset();
                const QPointF at = gesture->position();
                // The pinch value is a change in scale, so 1 is added; a value of -0.1 gives 0.9,
                // and the 0.01 floor keeps the factor positive.
                send(FieldInput::zoom(std::max(gesture->value() + 1, 0.01), at.x(), at.y()));
            }
            return true;
        }
    }
    return QWidget::event(event);
}

void FieldView::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Focus is taken even when input is refused, so Escape still works.
    setFocus(Qt::MouseFocusReason);
    if (!guard()) return;
    press_ = Press{event->position(), false};
    setCursor(Qt::ClosedHandCursor);
    keep_.reset();
    send(FieldInput::grab());
}

void FieldView::mouseMoveEvent(QMouseEvent *event) {
    if (!(event->buttons() & Qt::LeftButton)) {
        updateHover(event->position());
        return;
    }
    if (!guard() || !press_) return;
    const QPointF p = event->position(), q = press_->point;
    // Measured between consecutive events on the larger axis: a 5-point step marks a drag, a
    // 3-point step does not.
    if (std::max(std::abs(p.x() - q.x()), std::abs(p.y() - q.y())) > FieldDesign::clickSlop) press_->moved = true;
    press_->point = p;
    keep_.reset();
    // Negated, so the content follows the pointer.
    send(FieldInput::pan(-(p.x() - q.x()), -(p.y() - q.y())));
}

void FieldView::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    if (!guard() || !press_) return;
    const bool dragged = press_->moved;
    press_.reset();
    updateHover(event->position());
    // A drag ends without any selection.
    if (dragged) return;
    const QPointF p = event->position();
    // A click on empty space can yield nothing, which clears the selection; either way the
    // delegate is told.
    selection_ = engine_.select(p.x(), p.y(), mediaClock());
    if (presenter_) presenter_->wake(Wake::input);
    updateFocus();
    tellDelegate(selection_);
}

void FieldView::updateHover(QPointF point) {
    auto picked = engine_.pick(point.x(), point.y());
    // While a button is down the closed hand stays.
    if (!press_) setCursor(picked ? Qt::PointingHandCursor : Qt::OpenHandCursor);
    // Only a change of hovered id, or between something and nothing, refocuses.
    if ((picked ? picked->id : std::string()) == (hover_ ? hover_->id : std::string()) && bool(picked) == bool(hover_))
        return;
    hover_ = std::move(picked);
    updateFocus();
}

void FieldView::leaveEvent(QEvent *event) {
    QWidget::leaveEvent(event);
    setCursor(Qt::ArrowCursor);
    if (hover_) {
        hover_.reset();
        updateFocus();
    }
}

void FieldView::keyPressEvent(QKeyEvent *event) {
    // Only a plain Escape clears the selection; everything else goes to QWidget.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        cancelOperation();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Commands ------------------------------------------------------------------------------

void FieldView::zoomIn() {
    keep_.reset();
    // Zooms about the view's centre; zoomIn then zoomOut gives 1.35 × 1/1.35, the original scale.
    send(FieldInput::zoomCentered(FieldDesign::zoomStep));
}

void FieldView::zoomOut() {
    keep_.reset();
    send(FieldInput::zoomCentered(1 / FieldDesign::zoomStep));
}

void FieldView::returnToEnvironment() {
    keep_.reset();
    // The engine goes home, then the selection is cleared and the delegate told.
    send(FieldInput::home());
    clearSelectionAndTell();
}

void FieldView::cancelOperation() { clearSelectionAndTell(); }

}  // namespace tarsel
