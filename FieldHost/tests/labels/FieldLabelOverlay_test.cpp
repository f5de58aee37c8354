// Laying out the words over the FIELD: placement, visibility, focus, summary and caching.
#include "labels/FieldLabelOverlay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

using namespace tarsel;

namespace {

// The camera every test view starts from: the helpers below turn view points into world points
// through it, so each test can state positions in view points of a 1200 by 750 view.
const FrameCamera kHome{1, 580, 406, 1200, 750};

// The world point the camera shows at view point (x, y).
std::pair<double, double> worldAt(const FrameCamera &camera, double x, double y) {
    // Undoes the camera's projection, view = (world − centre) · s + half the view size; with a
    // scale of 1 on kHome, view (600, 375) gives world (580, 406).
    const double s = camera.scale();
    return {(x - camera.width / 2) / s + camera.cx, (y - camera.height / 2) / s + camera.cy};
}

// Every caption has the same text, colour and detail, so captions laid out together have frames of
// one size, which the stacking checks rely on; only the key, entity, anchor and proximity flag
// differ.
FieldLabel caption(const std::string &entity, double vx, double vy, bool proximityOnly = false) {
    const auto [wx, wy] = worldAt(kHome, vx, vy);
    return {"dist:" + entity, entity, "BILLING-API", LabelColor::project("billing-api"),
            FieldLabel::Style::caption("AGENT 1 · RUNNING · 3M", LabelColor::status("running")),
            wx, wy, proximityOnly};
}

// Mass labels are keyed "mass:" and are never proximity-only.
FieldLabel massLabel(const std::string &entity, double vx, double vy) {
    const auto [wx, wy] = worldAt(kHome, vx, vy);
    return {"mass:" + entity, entity, "STUDIO-MBP", LabelColor::ink(0.92), FieldLabel::Style::mass(), wx, wy, false};
}

// Only the kind and the anchor vary, and the anchor is taken from a view point through kHome.
EntityNote noteAt(EntityNote::Kind kind, double vx, double vy) {
    EntityNote note;
    note.kind = kind;
    note.name = "studio-mbp";
    note.project = "billing-api";
    note.status = "RUNNING";
    note.task = "refactor invoice totals";
    note.projectColor = LabelColor::project("billing-api");
    note.statusColor = LabelColor::status("running");
    std::tie(note.wx, note.wy) = worldAt(kHome, vx, vy);
    return note;
}

// Each test starts at scale 1 with the home camera in the environment band. Later tests read items
// right after setLabels, so it lays out once a camera is set.
struct Overlay : testing::Test {
    FieldLabelOverlay overlay;
    void SetUp() override {
        overlay.setScale(1);
        overlay.setCamera(kHome, ZoomBand::environment);
    }
    // Takes a fresh snapshot on every call and keeps it in snap, so the returned reference holds
    // only until the next call; that is why frames are copied into values before item is called
    // again. A missing key records a failure and returns an empty static item, so the test goes
    // on.
    const OverlayItem &item(const std::string &key) {
        snap = overlay.snapshot();
        const OverlayItem *found = snap->find(key);
        EXPECT_TRUE(found) << key;
        static const OverlayItem none;
        return found ? *found : none;
    }
    void focus(EntityNote note, const std::string &id, bool selected) {
        // The position is read before the note is moved into the call, because the order in which
        // arguments are evaluated is unspecified.
        const double wx = note.wx, wy = note.wy;
        overlay.setFocus(std::move(note), id, wx, wy, selected);
    }
    std::shared_ptr<const OverlaySnapshot> snap;
};

}  // namespace

// A separate overlay with no camera yet: setLabels alone lays out nothing, and after setCamera an
// explicit layout() is needed.
TEST_F(Overlay, NothingIsLaidOutBeforeTheFirstFrame) {
    FieldLabelOverlay fresh;
    fresh.setLabels({massLabel("m", 600, 400)});
    EXPECT_TRUE(fresh.snapshot()->items.empty());
    fresh.setCamera(kHome, ZoomBand::environment);
    fresh.layout();
    EXPECT_EQ(fresh.snapshot()->items.front().opacity, 1);
}

TEST_F(Overlay, ThreeCaptionsAtOnePointStackAtBaseThenAboveThenBelow) {
    overlay.setLabels({caption("a", 600, 400), caption("b", 600, 400), caption("c", 600, 400)});
    const QRectF a = item("dist:a").frame, b = item("dist:b").frame, c = item("dist:c").frame;
    // A caption's bottom sits 14 points above its anchor, and each stacking step is one caption
    // height plus a 9-point gap.
    const double base = 400 - 14, e = a.height() + 9;
    EXPECT_EQ(a.bottom(), base);
    EXPECT_EQ(b.bottom(), base - e);
    EXPECT_EQ(c.bottom(), base + e);
    for (const QRectF &frame : {a, b, c}) EXPECT_EQ(frame.center().x(), 600);
    EXPECT_FALSE(a.intersects(b) || a.intersects(c) || b.intersects(c));
}

TEST_F(Overlay, CaptionsStayInsideTheViewAndClearOfTheSummary) {
    // With non-zero values the summary is shown, so the corner caption has something to avoid.
    overlay.setSummaryValues(3, 2);
    overlay.setLabels({caption("edge", -150, 400), caption("corner", 1150, 60)});
    const QRectF edge = item("dist:edge").frame;
    EXPECT_EQ(item("dist:edge").opacity, 1);  // 150 points off the left edge is still visible
    // 150 points off the left edge, the caption is pushed right until its left edge is 12 points
    // in, so its centre is half its width plus 12.
    EXPECT_EQ(edge.center().x(), std::round(edge.width() / 2 + 12));
    const QRectF corner = item("dist:corner").frame;
    EXPECT_GE(corner.top(), 48);
    // The summary's frame is grown by 8 points on each side and 6 above and below, so captions
    // also keep that gap clear.
    EXPECT_FALSE(corner.intersects(item("summary").frame.adjusted(-8, -6, 8, 6)));
}

TEST_F(Overlay, LabelsAreVisibleWithinTheMarginsAroundTheView) {
    struct Case {
        double x, y;
        bool visible;
    } cases[] = {{600, 400, true},  {-150, 400, true}, {-250, 400, false}, {1350, 400, true}, {1450, 400, false},
                 {600, -100, true}, {600, -140, false}, {600, 860, true},  {600, 880, false}};
    for (const auto &c : cases) {
        overlay.setLabels({massLabel("m", c.x, c.y)});
        EXPECT_EQ(item("mass:m").opacity, c.visible ? 1 : 0) << c.x << ", " << c.y;
    }
    // A mass label is centred on its anchor, never pushed aside.
    overlay.setLabels({massLabel("m", 600.4, 300)});
    // 600.4 lands on a centre of 600, so frames are placed on whole points. The label's bottom
    // sits on the anchor itself.
    EXPECT_EQ(item("mass:m").frame.center().x(), 600);
    EXPECT_EQ(item("mass:m").frame.bottom(), 300);
}

TEST_F(Overlay, ProximityOnlyCaptionsShowOnlyUpCloseButAlwaysTakeTheirPlace) {
    overlay.setLabels({caption("done", 600, 400, true), caption("live", 600, 400)});
    // The hidden proximity-only caption still takes the base slot, so the live caption moves one
    // step up, to 386 − e.
    const double e = item("dist:done").frame.height() + 9;
    EXPECT_EQ(item("dist:done").opacity, 0);
    EXPECT_EQ(item("dist:live").opacity, 1);
    EXPECT_EQ(item("dist:live").frame.bottom(), 386 - e);
    overlay.setCamera(kHome, ZoomBand::proximity);
    overlay.layout();
    EXPECT_EQ(item("dist:done").opacity, 1);
}

TEST_F(Overlay, ASelectionHidesItsOwnLabelDimsCaptionsAndShowsTheLeader) {
    overlay.setLabels({massLabel("m1", 300, 500), caption("r1", 700, 400)});
    // The mass note is anchored 50 points above m1's label, but the test only needs the selection
    // to name "m1".
    focus(noteAt(EntityNote::Kind::mass, 300, 450), "m1", true);
    EXPECT_EQ(item("mass:m1").opacity, 0);
    EXPECT_EQ(item("dist:r1").opacity, 0.75);
    EXPECT_EQ(item("leader").opacity, 1);

    // Hovering a run shows its card and hides nothing.
    focus(noteAt(EntityNote::Kind::run, 700, 400), "r1", false);
    EXPECT_EQ(item("mass:m1").opacity, 1);
    EXPECT_EQ(item("dist:r1").opacity, 1);
    EXPECT_EQ(item("leader").opacity, 0);
    EXPECT_EQ(item("hover").opacity, 1);
    // The hover card is placed so that it does not cover the caption of the run it describes.
    EXPECT_FALSE(item("hover").frame.intersects(item("dist:r1").frame));

    // With no note, focus is cleared: the hover card and the leader go away, and captions return
    // to full opacity.
    overlay.setFocus(std::nullopt, "r1", 0, 0, true);
    EXPECT_EQ(item("hover").opacity, 0);
    EXPECT_EQ(item("leader").opacity, 0);
    EXPECT_EQ(item("dist:r1").opacity, 1);
}

TEST_F(Overlay, TheLeaderFlipsAtTheRightEdgeAndDropsNearTheTop) {
    focus(noteAt(EntityNote::Kind::run, 300, 400), "r", true);
    const QRectF first = item("leader").frame;
    const double lw = first.width(), lh = first.height();
    // Keeps the y = 60 case meaningful: the leader must fit between the top pin at 8 and the
    // point.
    ASSERT_LT(lh + 6, 52);  // so that y = 60 has room above the point

    struct Case {
        double x, y;
        double left, top;
        QRectF line;
    } cases[] = {
        {300, 400, 300, 316, {300, 316, 1, 84}},              // 84 points above the point
        {1180, 400, 1180 - lw + 1, 316, {1180, 316, 1, 84}},  // flipped to the left of the point
        {300, 60, 300, 8, {300, 8, 1, 52}},                   // pinned to the top, line shortened
        {300, 20, 300, 20, {300, 14, 1, 6}},                  // no room above: at the point, line upwards
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        focus(noteAt(EntityNote::Kind::run, c.x, c.y), "r", true);
        const OverlayItem &leader = item("leader");
        EXPECT_EQ(leader.frame.left(), std::round(c.left));
        EXPECT_EQ(leader.frame.top(), c.top);
        ASSERT_TRUE(leader.line);
        EXPECT_EQ(*leader.line, c.line);
    }
}

TEST_F(Overlay, TheLeaderShowsForAFocusUpTo300PointsOutside) {
    // 250 points outside either side still shows the leader; 350 points outside hides it.
    for (const auto &[x, shown] : {std::pair{-250.0, 1.0}, {-350.0, 0.0}, {1450.0, 1.0}, {1550.0, 0.0}}) {
        focus(noteAt(EntityNote::Kind::mass, x, 300), "m", true);
        EXPECT_EQ(item("leader").opacity, shown) << x;
    }
}

TEST_F(Overlay, SummarySaysAgentsAndMachinesAndHidesWhenBothAreZero) {
    EXPECT_EQ(FieldLabelOverlay::summaryTexts(1, 1), std::make_pair(QString("1 AGENT"), QString("1 MACHINE")));
    EXPECT_EQ(FieldLabelOverlay::summaryTexts(2, 3), std::make_pair(QString("2 AGENTS"), QString("3 MACHINES")));
    EXPECT_EQ(FieldLabelOverlay::summaryTexts(0, 0), std::make_pair(QString("0 AGENTS"), QString("0 MACHINES")));

    struct Case {
        int agents, machines;
        double opacity;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {12, 3, 1}};
    for (const auto &c : cases) {
        // The summary hides only when both counts are zero; a single agent or a single machine is
        // enough to show it.
        overlay.setSummaryValues(c.agents, c.machines);
        overlay.layout();
        const OverlayItem &summary = item("summary");
        EXPECT_EQ(summary.opacity, c.opacity) << c.agents << " " << c.machines;
        EXPECT_EQ(summary.frame.top(), 50);
        // The summary sits 50 points from the top with its right edge 28 points in from the right:
        // left = round(1200 − w − 28).
        EXPECT_EQ(summary.frame.right(), std::round(1200 - summary.frame.width() - 28) + summary.frame.width());
    }
    overlay.setCamera({1, 580, 406, 60, 750}, ZoomBand::environment);
    overlay.layout();
    EXPECT_EQ(item("summary").frame.left(), 12);  // a view narrower than the summary keeps it at the left margin
}

TEST_F(Overlay, SnapshotStacksLabelsUnderLeaderCardAndSummary) {
    overlay.setSummaryValues(1, 1);
    overlay.setLabels({massLabel("m", 100, 100), caption("r", 300, 300)});
    focus(noteAt(EntityNote::Kind::run, 300, 300), "r", true);
    focus(noteAt(EntityNote::Kind::run, 300, 300), "r", false);
    // The labels are replaced. "dist:r" drops out, and "mass:m" comes ahead of "dist:new" even
    // though it was passed after it.
    overlay.setLabels({caption("new", 500, 500), massLabel("m", 100, 100)});
    std::vector<std::string> keys;
    for (const auto &i : overlay.snapshot()->items) keys.push_back(i.key);
    // Labels come first, then the leader, the hover card and the summary, so those three are drawn
    // over every label.
    EXPECT_EQ(keys, (std::vector<std::string>{"mass:m", "dist:new", "leader", "hover", "summary"}));
}

TEST_F(Overlay, TextIsRenderedOnlyWhenContentOrScaleChanges) {
    overlay.setLabels({massLabel("m", 200, 200), caption("r", 400, 400)});
    // cacheKey tells rendered images apart: an equal key after camera changes and an identical
    // setLabels means the text image was reused.
    const qint64 mass = item("mass:m").image.cacheKey(), run = item("dist:r").image.cacheKey();
    for (double zoom : {0.5, 2.0, 3.0}) {
        overlay.setCamera({zoom, 580, 406, 1200, 750}, ZoomBand::proximity);
        overlay.layout();
    }
    overlay.setLabels({massLabel("m", 200, 200), caption("r", 400, 400)});
    EXPECT_EQ(item("mass:m").image.cacheKey(), mass);
    EXPECT_EQ(item("dist:r").image.cacheKey(), run);

    FieldLabel changed = caption("r", 400, 400);
    // Changing only the detail text renders that caption again; the mass label's image is kept.
    changed.style.detail = "AGENT 1 · RUNNING · 4M";
    overlay.setLabels({massLabel("m", 200, 200), changed});
    EXPECT_EQ(item("mass:m").image.cacheKey(), mass);
    EXPECT_NE(item("dist:r").image.cacheKey(), run);

    overlay.setScale(2);
    overlay.layout();
    const OverlayItem &sharp = item("mass:m");
    EXPECT_EQ(sharp.image.devicePixelRatio(), 2);
    // At scale 2 the image holds twice the pixels of the frame plus the margin on both sides, give
    // or take one pixel for rounding.
    EXPECT_NEAR(sharp.image.width(), (sharp.frame.width() + 2 * sharp.margin) * 2, 1);
}

TEST_F(Overlay, TextCarriesAShadowOfTheBackgroundAroundIt) {
    overlay.setLabels({massLabel("m", 600, 400)});
    const OverlayItem &label = item("mass:m");
    ASSERT_GT(label.margin, 0);
    const QImage &image = label.image;
    // Just outside the text's own bounds there is only the dark shadow.
    int shadowed = 0, bright = 0;
    for (int x = 0; x < image.width(); ++x) {
        // The row at margin − 1 lies just outside the text's bounds, so anything drawn there comes
        // from the shadow; no pixel there may have a red value above 60.
        const QRgb pixel = image.pixel(x, int(label.margin) - 1);
        if (qAlpha(pixel) > 0) ++shadowed;
        if (qRed(pixel) > 60) ++bright;
    }
    EXPECT_GT(shadowed, 0);
    EXPECT_EQ(bright, 0);
    // Inside, the ink is there.
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ink += qRed(image.pixel(x, y)) > 150;
    EXPECT_GT(ink, 10);
}

TEST_F(Overlay, HostileValuesDegradeQuietly) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    FieldLabel far = caption("far", 0, 0);
    far.wx = nan;
    FieldLabel away = massLabel("away", 0, 0);
    away.wy = inf;
    FieldLabel huge = caption("huge", 600, 400);
    // 100,000 characters of text must still give an image no wider than 8192 pixels.
    huge.text = std::string(100'000, 'W');
    overlay.setLabels({far, away, huge});
    EXPECT_EQ(item("dist:far").opacity, 0);
    EXPECT_EQ(item("mass:away").opacity, 0);
    EXPECT_LE(item("dist:huge").image.width(), 8192);
    // The leader is first shown at a valid point, so the NaN and infinite anchor that follows is
    // seen to hide it.
    focus(noteAt(EntityNote::Kind::run, 0, 0), "far", true);
    overlay.setFocus(noteAt(EntityNote::Kind::run, 0, 0), "far", nan, inf, true);
    EXPECT_EQ(item("leader").opacity, 0);
    overlay.setCamera({1, 580, 406, 0, 0}, ZoomBand::environment);
    overlay.setScale(nan);
    overlay.layout();
    // A zero-size camera and a NaN scale still lay out, and the snapshot falls back to a scale of
    // 1.
    EXPECT_EQ(overlay.snapshot()->scale, 1);
}

TEST(OverlayBusyDay, LaysOutTheBusyDayWithoutCaptionsOverlapping) {
    const char *fixtures = std::getenv("TARSEL_FIXTURES");
    ASSERT_TRUE(fixtures);
    std::ifstream file(std::string(fixtures) + "/busy-day.landscape.json");
    std::stringstream bytes;
    bytes << file.rdbuf();
    // The fixture is read from the directory named in TARSEL_FIXTURES.
    const Annotations annotations(bytes.str(), false);

    FieldLabelOverlay overlay;
    overlay.setScale(1.25);
    overlay.setLabels(annotations.labels());
    overlay.setSummaryValues(annotations.activeAgentCount(), annotations.machineCount());
    // The whole day from afar, and one machine up close as the proximity band sees it (its
    // finished runs' captions show too); placing them must not depend on the face's metrics.
    const std::pair<FrameCamera, ZoomBand> views[] = {{kHome, ZoomBand::environment},
                                                       {FrameCamera{2.4, 300, 300, 1200, 750}, ZoomBand::proximity}};
    for (const auto &[camera, band] : views) {
        overlay.setCamera(camera, band);
        overlay.layout();
        const auto snapshot = overlay.snapshot();
        // With no focus ever set, the snapshot holds one item per label plus the summary, and no
        // leader or hover item.
        ASSERT_EQ(snapshot->items.size(), annotations.labels().size() + 1);
        std::vector<QRectF> captions;
        int visible = 0;
        for (const OverlayItem &item : snapshot->items) {
            if (item.opacity <= 0 || item.key == "summary") continue;
            ++visible;
            EXPECT_GT(item.frame.width(), 10) << item.key;
            // Captions must stay inside the view and clear of one another; other labels only need
            // a usable width.
            if (!item.isCaption) continue;  // machine and session labels sit on their anchors
            EXPECT_TRUE(QRectF(0, 0, 1200, 750).contains(item.frame)) << item.key;
            captions.push_back(item.frame);
        }
        EXPECT_GE(visible, 3) << int(band);
        for (std::size_t i = 0; i < captions.size(); ++i)
            for (std::size_t j = i + 1; j < captions.size(); ++j)
                EXPECT_FALSE(captions[i].intersects(captions[j])) << i << " " << j << " band " << int(band);
        EXPECT_EQ(snapshot->find("summary")->opacity, 1);
    }
}
