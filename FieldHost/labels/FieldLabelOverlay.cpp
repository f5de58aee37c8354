/*
 * Keeps the text labels that follow a camera over a view, renders each one into an image with a
 * blurred background-coloured shadow, and publishes their placement as immutable snapshots. The
 * setters (labels, focus, summary values, scale) store state and mark images stale by setting
 * their `Rendered::scale` to 0. `layout()` then re-renders whatever is stale or was drawn at
 * another scale, places captions so they do not collide, positions the leader or hover card, and
 * swaps in a new `OverlaySnapshot` under a mutex. It does nothing until `setCamera` has been
 * called once, and `setCamera` itself never triggers a layout.
 */
#include "labels/FieldLabelOverlay.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "labels/Mono.hpp"

namespace tarsel {
namespace {

// A shadowed text image larger than this many pixels a side is cut: a label that long
// is a hostile document, not something to allocate for.
constexpr int maxImageSide = 8192;

// The FIELD's background, which every text's shadow is made of.
constexpr int shadowRed = 5, shadowGreen = 6, shadowBlue = 8;

// One piece of text and the top-left corner of its bounds within the content area; `renderRuns`
// adds the shadow margin to this corner when drawing.
struct Run {
    MonoText text;
    QPointF at;  // top-left of the text's own bounds, in the item's points
};

// A text layer's bounds: one point wider than the text, as tall as ascent + descent.
QSizeF textSize(const MonoText &text) {
    const QSize measured = Mono::measure(text);
    return {double(measured.width() + 1), double(measured.height())};
}

// `limit` that also sends NaN to the low end and lets the high end win when the range is empty.
double limit(double v, double lo, double hi) {
    // `!(v >= lo)` is also true for NaN, so NaN becomes `lo`; with `lo > hi` the second test
    // overrides, e.g. limit(5, 10, 8) gives 10 and then 8.
    if (!(v >= lo)) v = lo;
    if (v > hi) v = hi;
    return v;
}

// Three box blurs approximate a Gaussian of the given sigma (pixels), on one channel.
void blurAlpha(std::vector<float> &alpha, int w, int h, double sigma) {
    if (sigma <= 0.01 || w <= 0 || h <= 0) return;
    // This is the ideal box width for three passes, sqrt(12σ²/3 + 1). For σ = 3.5: sqrt(50) ≈
    // 7.07, so lower = 7, upper = 9, and m = round(-93 / -32) = 3, which makes all three passes
    // width 7 (radius 3).
    const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = int(std::floor(ideal));
    // Box widths are kept odd so each box has a centre sample; since sigma > 0.01, `ideal` exceeds
    // 1 and `lower` is at least 1.
    if (lower % 2 == 0) --lower;
    const int upper = lower + 2;
    const double m = std::round((12 * sigma * sigma - 3 * lower * lower - 12 * lower - 9) / (-4 * lower - 4));
    // Each pass reads `alpha` and writes every sample of `scratch`, then swaps them, so `alpha`
    // always holds the latest pass.
    std::vector<float> scratch(alpha.size());
    const auto pass = [&](int radius, bool horizontal) {
        const int length = horizontal ? w : h, lines = horizontal ? h : w;
        const float norm = 1.0f / float(2 * radius + 1);
        for (int line = 0; line < lines; ++line) {
            const auto at = [&](int i) -> float & {
                return horizontal ? alpha[std::size_t(line) * w + i] : alpha[std::size_t(i) * w + line];
            };
            const auto out = [&](int i) -> float & {
                return horizontal ? scratch[std::size_t(line) * w + i] : scratch[std::size_t(i) * w + line];
            };
            float sum = 0;
            // The initial window is centred on sample 0 and treats samples outside the line as 0.
            // The sum is still divided by the full window width, so edges fade towards
            // transparent.
            for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < length) ? at(i) : 0.f;
            // This is a sliding window: after writing sample i, it adds the sample entering at i +
            // radius + 1 and drops the one leaving at i - radius. The cost per line is the line's
            // length, whatever the radius.
            for (int i = 0; i < length; ++i) {
                out(i) = sum * norm;
                const int add = i + radius + 1, drop = i - radius;
                if (add < length) sum += at(add);
                if (drop >= 0) sum -= at(drop);
            }
        }
        alpha.swap(scratch);
    };
    for (int k = 0; k < 3; ++k) {
        // The first `m` passes use the smaller box and the rest use the larger one.
        const int size = k < m ? lower : upper;
        const int radius = (size - 1) / 2;
        // A width of 1 (radius 0) would leave the data unchanged, so the pass is skipped.
        if (radius <= 0) continue;
        pass(radius, true);
        pass(radius, false);
    }
}

// Draws the runs into an image at `scale` pixels per point with a blurred copy of their
// alpha beneath, tinted with the background, so the words read over any part of the FIELD.
QImage renderRuns(const std::vector<Run> &runs, QSizeF size, double scale, double radius, double opacity,
                  double &margin) {
    // The shadow margin is in points, e.g. radius 3.5 gives ceil(5.25) = 6, and it surrounds the
    // content on every side so the blur is not cut off.
    margin = std::ceil(radius * 1.5);
    // Pixel size = (content + 2 × margin) × scale. For example, 100 × 12 points with margin 6 at
    // scale 2 gives 224 × 48 pixels, clamped to between 1 and `maxImageSide`.
    const int pw = std::clamp(int(std::ceil((size.width() + 2 * margin) * scale)), 1, maxImageSide);
    const int ph = std::clamp(int(std::ceil((size.height() + 2 * margin) * scale)), 1, maxImageSide);
    // Converts the logical dots per inch into dots per metre (0.0254 m per inch), the unit
    // `QImage` takes, so point-sized fonts drawn here are sized at that DPI.
    const int dpm = int(std::lround(Mono::logicalDpi() / 0.0254));

    QImage text(pw, ph, QImage::Format_ARGB32_Premultiplied);
    text.fill(Qt::transparent);
    text.setDotsPerMeterX(dpm);
    text.setDotsPerMeterY(dpm);
    // With the device pixel ratio set to `scale`, the painter below works in points and Qt maps
    // them to pixels.
    text.setDevicePixelRatio(scale);
    {
        QPainter painter(&text);
        painter.setRenderHint(QPainter::TextAntialiasing);
        for (const Run &run : runs) {
            if (run.text.string.isEmpty()) continue;
            painter.setFont(run.text.font);
            painter.setPen(run.text.color);
            // `drawText` positions text by its baseline, so the ascent is added to turn the run's
            // top-left corner into a baseline. The margin then shifts everything inside the shadow
            // border.
            const double ascent = QFontMetricsF(run.text.font).ascent();
            painter.drawText(QPointF(margin + run.at.x(), margin + run.at.y() + ascent), run.text.string);
        }
    }

    // Takes the text's coverage as 0–1 floats; only these alpha values are blurred, and the shadow
    // colour comes from the constants.
    std::vector<float> alpha(std::size_t(pw) * ph);
    for (int y = 0; y < ph; ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(text.constScanLine(y));
        for (int x = 0; x < pw; ++x) alpha[std::size_t(y) * pw + x] = qAlpha(row[x]) / 255.0f;
    }
    // Sigma is half the radius in points, converted to pixels: radius 3.5 at scale 2 gives σ = 3.5
    // pixels.
    blurAlpha(alpha, pw, ph, radius / 2 * scale);

    QImage out(pw, ph, QImage::Format_ARGB32_Premultiplied);
    out.setDotsPerMeterX(dpm);
    out.setDotsPerMeterY(dpm);
    out.setDevicePixelRatio(scale);
    for (int y = 0; y < ph; ++y) {
        const auto *src = reinterpret_cast<const QRgb *>(text.constScanLine(y));
        auto *dst = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < pw; ++x) {
            // The shadow's strength is the blurred coverage times `opacity`, capped at 1.
            const float shadow = std::min(1.0f, alpha[std::size_t(y) * pw + x] * float(opacity));
            const float keep = 1.0f - qAlpha(src[x]) / 255.0f;  // text over shadow
            // This composites premultiplied text over the shadow: the shadow shows only where the
            // text leaves coverage. A fully transparent text pixel with shadow 0.5 becomes (3, 3,
            // 4, 128).
            const float a = shadow * keep;
            // The cap at 255 catches rounding where text and shadow together slightly exceed full.
            const auto channel = [&](int fg, int bg) { return std::min(255, int(std::lround(fg + bg * a))); };
            dst[x] = qRgba(channel(qRed(src[x]), shadowRed), channel(qGreen(src[x]), shadowGreen),
                           channel(qBlue(src[x]), shadowBlue), channel(qAlpha(src[x]), 255));
        }
    }
    return out;
}

// Expands the rectangle by `dx` on the left and right and by `dy` on the top and bottom.
QRectF grown(const QRectF &rect, double dx, double dy) { return rect.adjusted(-dx, -dy, dx, dy); }

OverlayItem makeItem(std::string key, const QImage &image, double margin, QRectF frame, double opacity,
                     OverlayFade fade) {
    OverlayItem item;
    item.key = std::move(key);
    item.image = image;
    item.margin = margin;
    item.frame = frame;
    item.opacity = opacity;
    item.fade = fade;
    return item;
}

// Title over an optional detail, each line centred: a run's caption and the hover card.
std::vector<Run> captionRuns(const QString &title, const QString &detail, const LabelColor &color,
                             const LabelColor &detailColor, QSizeF &size) {
    std::vector<Run> runs;
    const MonoText top = Mono::text(title, 9.5, 0.18, Mono::Weight::medium, color.qColor());
    const QSizeF topSize = textSize(top);
    if (detail.isEmpty()) {
        size = topSize;
        runs.push_back({top, {0, 0}});
        return runs;
    }
    const MonoText bottom = Mono::text(detail, 8.5, 0.16, Mono::Weight::regular, detailColor.qColor());
    const QSizeF bottomSize = textSize(bottom);
    const double width = std::max(topSize.width(), bottomSize.width());
    size = {width, topSize.height() + 3 + bottomSize.height()};
    runs.push_back({top, {std::round((width - topSize.width()) / 2), 0}});
    runs.push_back({bottom, {std::round((width - bottomSize.width()) / 2), topSize.height() + 3}});
    return runs;
}

QString qs(const std::string &text) { return QString::fromStdString(text); }

}  // namespace

// A linear search that returns the first item with this key, or nullptr if there is none.
const OverlayItem *OverlaySnapshot::find(const std::string &key) const {
    for (const auto &item : items)
        if (item.key == key) return &item;
    return nullptr;
}

// Starting with an empty snapshot means `snapshot()` never returns null, even before the first
// layout.
FieldLabelOverlay::FieldLabelOverlay() : snapshot_(std::make_shared<OverlaySnapshot>()) {}

void FieldLabelOverlay::setLabels(std::vector<FieldLabel> labels) {
    std::vector<Item> next;
    next.reserve(labels.size());
    std::unordered_map<std::string, std::size_t> nextIndex;
    std::vector<FieldLabel *> fresh;
    std::unordered_map<std::string, FieldLabel *> wanted;
    for (auto &label : labels) wanted[label.id] = &label;  // a repeated id: the last label wins

    // Items that stay keep their place in the stack; new ones go on top, below the leader.
    for (auto &item : items_) {
        const auto found = wanted.find(item.label.id);
        if (found == wanted.end()) continue;
        // A changed label replaces the old one and zeroes its scale so the next layout redraws it;
        // an unchanged label keeps its rendered image.
        if (!(item.label == *found->second)) {
            item.label = std::move(*found->second);
            item.rendered.scale = 0;
        }
        nextIndex[item.label.id] = next.size();
        // Erasing the id stops the second loop from adding this label again as a new item.
        wanted.erase(found);
        next.push_back(std::move(item));
    }
    for (auto &label : labels) {
        const auto found = wanted.find(label.id);
        // Only the label that `wanted` points to is added, so for a repeated id just the last
        // occurrence becomes an item, at that occurrence's position.
        if (found == wanted.end() || found->second != &label) continue;
        Item item;
        item.label = std::move(label);
        nextIndex[item.label.id] = next.size();
        // A new item's rendered scale starts at 0, so the layout below renders it.
        next.push_back(std::move(item));
        wanted.erase(found);
    }
    items_ = std::move(next);
    // `index_` maps each id to its position in the new `items_`.
    index_ = std::move(nextIndex);
    layout();
}

void FieldLabelOverlay::setSummaryValues(int agents, int machines) {
    // Unchanged counts skip the re-render; the first call always renders because `summarySet_`
    // starts false.
    if (summarySet_ && agents == agents_ && machines == machines_) return;
    agents_ = agents;
    machines_ = machines;
    summarySet_ = true;
    renderSummary();
}

void FieldLabelOverlay::setFocus(std::optional<EntityNote> note, std::string id, double wx, double wy,
                                 bool selected) {
    // The focused entity id is kept only while a note is present; it decides which entity's labels
    // a selection hides.
    focusEntity_ = note ? std::optional<std::string>(std::move(id)) : std::nullopt;
    std::optional<Focus> next;
    if (note) next = Focus{std::move(*note), wx, wy, selected};
    // Any change, including a new world position, marks the affected image stale: both leader
    // orientations for a selection, the hover card otherwise. Clearing the focus marks nothing,
    // because `layout` fades out the last leader or card.
    if (next != focus_) {
        focus_ = std::move(next);
        if (focus_) {
            if (focus_->selected) leader_[0].scale = leader_[1].scale = 0;
            else hover_.scale = 0;
        }
    }
    layout();
}

void FieldLabelOverlay::setCamera(const FrameCamera &camera, ZoomBand band) {
    camera_ = camera;
    band_ = band;
}

void FieldLabelOverlay::setScale(double scale) {
    // NaN, infinite, zero and negative scales are ignored and the previous scale stays in effect.
    if (!std::isfinite(scale) || scale <= 0) return;
    scale_ = scale;  // images rendered at another scale are redrawn at the next layout
}

void FieldLabelOverlay::setReduceMotion(bool on) { reduceMotion_ = on; }

std::shared_ptr<const OverlaySnapshot> FieldLabelOverlay::snapshot() const {
    // The lock guards only the pointer. A published snapshot is never modified, and a caller
    // holding one keeps it alive after `layout` replaces it.
    std::lock_guard guard(snapshotLock_);
    return snapshot_;
}

void FieldLabelOverlay::renderItem(Item &item) {
    const FieldLabel &label = item.label;
    std::vector<Run> runs;
    QSizeF size;
    // The shadow radius in points: 3.5 for mass labels and captions, 3 for plinth labels.
    double radius = 3.5;
    switch (label.style.kind) {
    case FieldLabel::Style::Kind::mass: {
        const MonoText text = Mono::text(qs(label.text), 10, 0.24, Mono::Weight::regular, label.color.qColor());
        size = textSize(text);
        runs.push_back({text, {0, 0}});
        break;
    }
    case FieldLabel::Style::Kind::plinth: {
        const MonoText text = Mono::text(qs(label.text), 9, 0.22, Mono::Weight::regular, label.color.qColor());
        size = textSize(text);
        runs.push_back({text, {0, 0}});
        radius = 3;
        break;
    }
    case FieldLabel::Style::Kind::caption:
        runs = captionRuns(qs(label.text), qs(label.style.detail), label.color, label.style.detailColor, size);
        break;
    }
    item.rendered.image = renderRuns(runs, size, scale_, radius, 0.98, item.rendered.margin);
    item.rendered.size = size;
    item.rendered.scale = scale_;
}

void FieldLabelOverlay::renderLeader(bool flipped) {
    Rendered &leader = leader_[flipped ? 1 : 0];
    const EntityNote &note = focus_->note;
    const MonoText name =
        Mono::text(qs(note.ambientTitle()), 10, 0.18, Mono::Weight::medium, note.projectColor.qColor());
    const std::optional<std::string> detail = note.ambientDetail();
    const QSizeF nameSize = textSize(name);
    std::vector<Run> runs;
    // The name starts 11 points in from the side where the leader's line stands: left when
    // unflipped; when flipped, it ends 11 points before the right edge.
    QSizeF size{nameSize.width() + 11, nameSize.height()};
    runs.push_back({name, {flipped ? size.width() - 11 - nameSize.width() : 11, 0}});
    if (detail) {
        const MonoText status = Mono::text(qs(*detail), 8.5, 0.16, Mono::Weight::regular,
                                           note.statusColor.with(0.94).qColor());
        const QSizeF statusSize = textSize(status);
        size = {std::max(nameSize.width(), statusSize.width()) + 11, nameSize.height() + statusSize.height() + 3};
        // A detail line can widen the bounds, so the flipped name's x is recomputed. For example,
        // name 60 and status 90 give width 101, name x = 30 and status x = 0.
        runs[0].at.setX(flipped ? size.width() - 11 - nameSize.width() : 11);
        runs.push_back({status, {flipped ? size.width() - 11 - statusSize.width() : 11, nameSize.height() + 3}});
    }
    leader.image = renderRuns(runs, size, scale_, 4, 1, leader.margin);
    leader.size = size;
    leader.scale = scale_;
}

void FieldLabelOverlay::renderHover() {
    const EntityNote &note = focus_->note;
    QSizeF size;
    // A missing detail becomes an empty string, which `captionRuns` draws as a one-line card.
    const auto runs = captionRuns(qs(note.ambientTitle()), qs(note.ambientDetail().value_or("")), note.projectColor,
                                  note.statusColor, size);
    hover_.image = renderRuns(runs, size, scale_, 3.5, 0.98, hover_.margin);
    hover_.size = size;
    hover_.scale = scale_;
}

// The singular form is used only for exactly 1, so 0 gives "0 AGENTS".
std::pair<QString, QString> FieldLabelOverlay::summaryTexts(int agents, int machines) {
    return {QStringLiteral("%1 %2").arg(agents).arg(agents == 1 ? "AGENT" : "AGENTS"),
            QStringLiteral("%1 %2").arg(machines).arg(machines == 1 ? "MACHINE" : "MACHINES")};
}

void FieldLabelOverlay::renderSummary() {
    const auto [agentText, machineText] = summaryTexts(agents_, machines_);
    const MonoText agents = Mono::text(agentText, 13, 0.14, Mono::Weight::medium,
                                       LabelColor::rgb(240, 195, 116, 0.98).qColor());
    const MonoText machines =
        Mono::text(machineText, 8.5, 0.18, Mono::Weight::regular, LabelColor::ink(0.82).qColor());
    const QSizeF first = textSize(agents), second = textSize(machines);
    // Both lines are right-aligned within the wider line's width, with a 4-point gap between them.
    const QSizeF size{std::max(first.width(), second.width()), first.height() + 4 + second.height()};
    const std::vector<Run> runs{{agents, {size.width() - first.width(), 0}},
                                {machines, {size.width() - second.width(), first.height() + 4}}};
    summary_.image = renderRuns(runs, size, scale_, 4, 1, summary_.margin);
    summary_.size = size;
    summary_.scale = scale_;
}

QPointF FieldLabelOverlay::place(double w, double h, double x, double y) {
    // Keeps the item's centre far enough in that the item stays 12 points from each side edge.
    const double px = limit(x, w / 2 + 12, viewW_ - 12 - w / 2);
    const double base = y - 14, e = h + 9;
    const auto rectAt = [&](double cy) { return QRectF(px - w / 2, cy - h, w, h); };
    // Candidate bottoms start 14 points above the anchor and step by h + 9, trying the anchor's
    // line first, then above, below and so on. For h = 12 and y = 300 they are 286, 265, 307, 244,
    // 328 and 223, each clamped vertically.
    for (const double k : {0.0, -1.0, 1.0, -2.0, 2.0, -3.0}) {
        const double cy = limit(base + k * e, h + 48, viewH_ - 72);
        const QRectF rect = rectAt(cy);
        // A candidate may not reach into another item's margin; the margins themselves may touch,
        // which is what lets a step of h + 9 stack captions.
        const bool free = std::none_of(occupied_.begin(), occupied_.end(),
                                       [&](const QRectF &other) { return other.intersects(rect); });
        if (free) {
            occupied_.push_back(grown(rect, 7, 5));
            return {std::round(px), std::round(cy)};
        }
    }
    // When every candidate collides, the first position is used anyway and reserved as well.
    const double cy = limit(base, h + 48, viewH_ - 72);
    occupied_.push_back(grown(rectAt(cy), 7, 5));
    return {std::round(px), std::round(cy)};
}

void FieldLabelOverlay::layout() {
    // Without a camera nothing is placed and the previous snapshot stays published.
    if (!camera_) return;
    const FrameCamera &camera = *camera_;
    viewW_ = camera.width;
    viewH_ = camera.height;
    const double W = viewW_, H = viewH_;

    // Redraws items whose content changed (scale 0) or that were drawn at a different scale.
    for (Item &item : items_)
        if (item.rendered.scale != scale_) renderItem(item);
    if (summarySet_ && summary_.scale != scale_) renderSummary();

    auto next = std::make_shared<OverlaySnapshot>();
    next->items.reserve(items_.size() + 3);
    next->reduceMotion = reduceMotion_;
    next->scale = scale_;
    next->viewSize = {W, H};

    occupied_.clear();
    // The summary is right-aligned 28 points from the right edge at y = 50, but never left of x =
    // 12. Its area is reserved first so captions avoid it.
    const QRectF summaryFrame(std::round(std::max(W - summary_.size.width() - 28, 12.0)), 50, summary_.size.width(),
                              summary_.size.height());
    occupied_.push_back(grown(summaryFrame, 8, 6));

    const bool selection = focus_ && focus_->selected;
    // During a selection, the selected entity's own labels are hidden while its leader names it.
    const std::string *hidden = selection && focusEntity_ ? &*focusEntity_ : nullptr;

    viewY_.resize(items_.size());
    sorted_.resize(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
        sorted_[i] = i;
        viewY_[i] = camera.toView(items_[i].label.wx, items_[i].label.wy).y;
    }
    // Non-captions come first in id order, then captions from top to bottom in view y, with ties
    // kept in stacking order. Only captions reserve space, so the higher ones get first choice.
    std::stable_sort(sorted_.begin(), sorted_.end(), [&](std::size_t a, std::size_t b) {
        const FieldLabel &la = items_[a].label, &lb = items_[b].label;
        if (la.isCaption() != lb.isCaption()) return !la.isCaption();
        if (!la.isCaption()) return la.id < lb.id;
        return viewY_[a] < viewY_[b];
    });

    for (const std::size_t i : sorted_) {
        Item &item = items_[i];
        const FieldLabel &label = item.label;
        const FrameCamera::Point p = camera.toView(label.wx, label.wy);
        // A label counts as visible when its anchor is within 200 points of the view horizontally
        // and 120 points vertically, when it is not proximity-only outside the proximity band, and
        // when it does not belong to the hidden entity.
        const bool visible = -200 < p.x && p.x < W + 200 && -120 < p.y && p.y < H + 120 &&
                             (!label.proximityOnly || band_ == ZoomBand::proximity) &&
                             !(hidden && label.entity == *hidden);
        const double w = item.rendered.size.width(), h = item.rendered.size.height();
        double opacity = 1;
        if (label.isCaption()) {
            // Captions are placed, and claim space, even when not visible. `place` returns the
            // bottom centre, which is converted to the top-left corner here.
            const QPointF bottom = place(w, h, p.x, p.y);
            item.topLeft = {bottom.x() - w / 2, bottom.y() - h};
            if (selection) opacity = 0.75;
        } else {
            // Other labels sit centred above their anchor, with their bottom on it.
            item.topLeft = {std::round(p.x) - w / 2, std::round(p.y) - h};
        }
        item.target = visible ? opacity : 0;
    }
    // The snapshot lists items in stacking order, not in the placement order above.
    for (const Item &item : items_) {
        next->items.push_back(makeItem(item.label.id, item.rendered.image, item.rendered.margin,
                                       QRectF(item.topLeft, item.rendered.size), item.target, labelFade));
        next->items.back().isCaption = item.label.isCaption();
    }

    // The focus: a leader for a selection, a hover card for a hovered run.
    std::optional<OverlayItem> leaderItem, hoverItem;
    if (focus_) {
        const FrameCamera::Point q = camera.toView(focus_->wx, focus_->wy);
        const bool inRange = -300 < q.x && q.x < W + 300 && -300 < q.y && q.y < H + 300;
        if (focus_->selected) {
            // Both orientations share one size; the unflipped one is always drawn first to learn it.
            if (leader_[0].scale != scale_) renderLeader(false);
            const double lw = leader_[0].size.width(), lh = leader_[0].size.height();
            const bool flip = W - 12 < q.x + lw;
            Rendered &leader = leader_[flip ? 1 : 0];
            if (leader.scale != scale_) renderLeader(flip);
            // Flipped, the image's right edge sits at q.x + 1, so the line at x = lw - 1 lands on
            // the anchor.
            const double left = std::round(flip ? q.x - lw + 1 : q.x);
            const double lineX = flip ? lw - 1 : 0;
            const double top = q.y - 84;
            double leaderTop;
            QRectF line;
            // Normally the leader sits 84 points above the anchor with a line running down to it.
            if (top >= 8) {
                leaderTop = std::round(top);
                line = QRectF(lineX, 0, 1, 84);
            } else if (q.y - 8 < lh + 6) {
                leaderTop = std::round(q.y);
                line = QRectF(lineX, -6, 1, 6);
            } else {
                leaderTop = 8;
                line = QRectF(lineX, 0, 1, std::round(q.y - 8));
            }
            leaderItem = makeItem("leader", leader.image, leader.margin, QRectF(left, leaderTop, lw, lh),
                                  inRange ? 1 : 0, leaderFade);
            // The line is computed in the leader's own coordinates and moved to view points here.
            leaderItem->line = line.translated(left, leaderTop);
        } else {
            if (hover_.scale != scale_) renderHover();
            const double w = hover_.size.width(), h = hover_.size.height();
            // The hover card goes through `place` after every caption, so it avoids them and the
            // summary.
            const QPointF bottom = place(w, h, q.x, q.y);
            hoverItem = makeItem("hover", hover_.image, hover_.margin,
                                 QRectF(bottom.x() - w / 2, bottom.y() - h, w, h), inRange ? 1 : 0, labelFade);
        }
    }
    // Fading out, the leader and card keep the content and place they last had.
    if (leaderItem) lastLeader_ = *leaderItem;
    else if (lastLeader_) lastLeader_->opacity = 0;
    // Keeping the last card with a target of 0 lets the painter fade it out from the place it last
    // had.
    if (hoverItem) lastHover_ = *hoverItem;
    else if (lastHover_) lastHover_->opacity = 0;
    if (lastLeader_) next->items.push_back(*lastLeader_);
    if (lastHover_) next->items.push_back(*lastHover_);

    // The summary's target is 0 while both counts are zero; its fade times are zero seconds.
    next->items.push_back(makeItem("summary", summary_.image, summary_.margin, summaryFrame,
                                   agents_ != 0 || machines_ != 0 ? 1 : 0, OverlayFade{0, 0}));

    // Publishing swaps the pointer under the lock; the old snapshot lives on until its last holder
    // releases it.
    std::lock_guard guard(snapshotLock_);
    snapshot_ = std::move(next);
}

}  // namespace tarsel
