#pragma once
// The words that follow the FIELD's camera: one label per annotation, a leader naming
// the selected entity, a hover card for a hovered run and the agents/machines summary.
//
// Lives on the render thread and never touches a widget: after each drawn frame the
// presenter gives it that frame's camera and band and calls layout(), which places
// every item and publishes an immutable OverlaySnapshot. The view paints snapshots on
// the main thread (LabelPainter), where the opacity fades run. Text is rendered into
// images (with its shadow) only when an item's content or the scale changes; a layout
// only moves and re-targets them.
#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/FieldTypes.hpp"
#include "labels/Annotations.hpp"

namespace tarsel {

// How an item's opacity moves towards a new target: ease-out when rising, linear when falling.
struct OverlayFade {
    double in = 0;   // seconds
    double out = 0;  // seconds
    bool operator==(const OverlayFade &) const = default;
};

struct OverlayItem {
    std::string key;     // label id, "leader", "hover" or "summary"
    QImage image;        // text and its shadow; device pixel ratio = the overlay's scale
    double margin = 0;   // points of shadow around the content on every side of `image`
    QRectF frame;        // the content's bounds in view points
    double opacity = 0;  // target opacity
    OverlayFade fade;
    std::optional<QRectF> line;  // the leader's line in view points
    bool isCaption = false;

    QPointF imageOrigin() const { return frame.topLeft() - QPointF(margin, margin); }
};

// Everything needed to paint the labels of one frame, in stacking order (labels, then
// leader, hover card, summary). Immutable once published.
struct OverlaySnapshot {
    std::vector<OverlayItem> items;
    bool reduceMotion = false;
    double scale = 2;
    QSizeF viewSize;

    const OverlayItem *find(const std::string &key) const;
};

class FieldLabelOverlay {
public:
    FieldLabelOverlay();

    void setLabels(std::vector<FieldLabel> labels);
    void setSummaryValues(int agents, int machines);
    void setFocus(std::optional<EntityNote> note, std::string id, double wx, double wy, bool selected);
    void setCamera(const FrameCamera &camera, ZoomBand band);
    void layout();
    void setScale(double scale);
    void setReduceMotion(bool on);

    // The last layout's result; safe to call from any thread.
    std::shared_ptr<const OverlaySnapshot> snapshot() const;

    // The summary's two lines: "2 AGENTS", "1 MACHINE".
    static std::pair<QString, QString> summaryTexts(int agents, int machines);

    // Fade timings of labels and the hover card, and of the leader.
    static constexpr OverlayFade labelFade{0.18, 0.12};
    static constexpr OverlayFade leaderFade{0.12, 0.12};

private:
    struct Rendered {
        QImage image;
        double margin = 0;
        QSizeF size;          // content bounds in points
        double scale = 0;     // scale it was rendered at; 0 = stale
    };
    struct Item {
        FieldLabel label;
        double target = 0;
        Rendered rendered;
        QPointF topLeft;
    };
    struct Focus {
        EntityNote note;
        double wx = 0, wy = 0;
        bool selected = false;
        bool operator==(const Focus &) const = default;
    };

    void renderItem(Item &item);
    void renderLeader(bool flipped);
    void renderHover();
    void renderSummary();
    // Step-4 placement: returns the bottom centre, records the occupied rectangle.
    QPointF place(double w, double h, double x, double y);

    std::vector<Item> items_;  // stacking order
    std::unordered_map<std::string, std::size_t> index_;
    std::optional<Focus> focus_;
    std::optional<std::string> focusEntity_;
    std::optional<FrameCamera> camera_;
    ZoomBand band_ = ZoomBand::environment;
    double scale_ = 2;
    bool reduceMotion_ = false;
    int agents_ = 0, machines_ = 0;

    Rendered leader_[2];  // not flipped, flipped
    Rendered hover_;
    Rendered summary_;
    bool summarySet_ = false;
    std::optional<OverlayItem> lastLeader_, lastHover_;

    // Per-layout scratch, kept to avoid allocating every frame.
    std::vector<QRectF> occupied_;
    std::vector<std::size_t> sorted_;
    std::vector<double> viewY_;
    double viewW_ = 0, viewH_ = 0;

    mutable std::mutex snapshotLock_;
    std::shared_ptr<const OverlaySnapshot> snapshot_;
};

}  // namespace tarsel
