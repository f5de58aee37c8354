#pragma once
// The view that shows the FIELD. It paints the newest finished frame (never waiting for
// the render thread), turns mouse, wheel, pinch and keys into engine inputs, wakes the
// presenter after every gesture, tracks the hovered and selected entity, keeps a chosen
// world point under the same view point across resizes, and tells its delegate about
// selections. The decorative overlay and the labels are child widgets above the frame.
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/FieldTypes.hpp"
#include "labels/Annotations.hpp"
#include "present/FieldPresenter.hpp"
#include "present/PresentationOptions.hpp"

namespace tarsel {

class FieldEngine;
struct FieldInput;
class FieldView;
class FieldOverlayView;
class FieldLabelOverlay;
class LabelPainter;
class RenderThread;
class DrawableRing;

class FieldViewDelegate {
public:
    virtual ~FieldViewDelegate() = default;
    // None means the selection was cleared.
    virtual void fieldViewDidSelect(FieldView &view, const std::optional<Hit> &hit) = 0;
};

class FieldView : public QWidget {
    Q_OBJECT
public:
    FieldView(FieldEngine &engine, PresentationBackend backend, Pacing pacing, QWidget *parent = nullptr);
    ~FieldView() override;

    FieldEngine &engine() const { return engine_; }
    FieldPresenter *presenter() const { return presenter_.get(); }
    PresentationBackend backend() const { return backend_; }
    Pacing pacing() const { return pacing_; }
    const std::optional<Hit> &selection() const { return selection_; }
    const std::optional<Hit> &hover() const { return hover_; }
    std::optional<FrameCamera> lastFrameCamera() const;
    const Annotations &annotations() const { return annotations_; }

    // Not owned; told about selections.
    FieldViewDelegate *delegate = nullptr;
    bool acceptsLiveInput = true;
    std::function<void()> onIgnoredInput;
    std::function<void()> onInteraction;

    std::optional<double> loadScale() const { return loadScale_; }
    void setLoadScale(std::optional<double> scale);
    double renderScale() const;

    void setAnnotations(Annotations annotations);
    void setSelection(std::optional<Hit> hit);
    void select(const std::optional<std::string> &entityId);
    bool selectEntity(const std::string &entityId);
    void keepSelectionInPlace();
    void setLabelsShown(bool shown, double duration);
    // The pair held in place across resizes, when armed.
    struct Keep {
        double wx, wy, vx, vy;
    };
    const std::optional<Keep> &keep() const { return keep_; }

    // The newest frame handed to the view (before overlays), or a null image.
    QImage latestFrameImage() const;

public slots:
    void zoomIn();
    void zoomOut();
    void returnToEnvironment();
    void cancelOperation();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;
    bool event(QEvent *) override;
    void wheelEvent(QWheelEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void leaveEvent(QEvent *) override;
    void keyPressEvent(QKeyEvent *) override;

private:
    void enterWindow();
    void resizeDrawable();
    void screenChanged();
    bool guard();
    void send(const FieldInput &input);
    void updateHover(QPointF point);
    void updateFocus();
    std::optional<std::pair<double, double>> positionOf(const Hit &hit) const;
    void tellDelegate(const std::optional<Hit> &hit);
    void clearSelectionAndTell();
    // Render-thread work on the labels, whose new layout reaches the view at once.
    void onLabels(std::function<void(FieldLabelOverlay &)> change);
    void receiveFrame(PresentedFrame frame);
    void receiveLabels(std::shared_ptr<const OverlaySnapshot> labels);
    void scheduleUpdate();
    double displayRate() const;

    FieldEngine &engine_;
    const PresentationBackend backend_;
    const Pacing pacing_;
    std::unique_ptr<RenderThread> renderThread_;
    std::unique_ptr<DrawableRing> drawables_;
    std::unique_ptr<FieldLabelOverlay> labels_;
    std::unique_ptr<FieldPresenter> presenter_;
    std::unique_ptr<LabelPainter> labelPainter_;
    FieldOverlayView *overlay_ = nullptr;
    QWidget *labelsView_ = nullptr;

    Annotations annotations_;
    std::optional<Hit> selection_;
    std::optional<Hit> hover_;
    struct Press {
        QPointF point;
        bool moved = false;
    };
    std::optional<Press> press_;
    std::optional<Keep> keep_;
    std::optional<double> loadScale_;

    // Frames and label layouts from the render thread, taken by the next paint.
    mutable std::mutex incomingLock_;
    std::optional<PresentedFrame> incoming_;
    std::shared_ptr<const OverlaySnapshot> incomingLabels_;
    bool updatePosted_ = false;
    // Main thread only: the frame on screen.
    std::optional<PresentedFrame> shown_;
    QTimer fadeTimer_;
};

}  // namespace tarsel
