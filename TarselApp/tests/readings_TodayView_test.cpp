// TODAY in a real QApplication: the column and margins by width, the targets and their
// marker (only with targets enabled), clicks and the "Show Evidence" menu, the hours
// strip, the placeholder rule, rebuilding only on change with the scroll position
// kept, the privacy filter, and readings that are empty or absurd.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <cmath>
#include <limits>

#include "labels/Mono.hpp"
#include "readings/TodayView.hpp"
#include "readout/ReadoutColors.hpp"
#include "readings_fixtures.hpp"

using namespace tarsel;

namespace {

// Fixture holding one TodayView shown at 900 × 700, whose onSelect and onTarget callbacks append
// to selected and picked, so each test reads afterwards what a click or a menu action reported.
class Today : public testing::Test {
protected:
    void SetUp() override {
        // Fonts are registered before the view lays out anything, since every position the tests
        // compare comes from that layout.
        Mono::registerBundled(QStringLiteral(TARSEL_BUNDLE "/Resources/Fonts"));
        view.resize(900, 700);
        view.show();  // a hidden widget gets its resize events only when shown
        view.onSelect = [this](const std::string &id) { selected.push_back(id); };
        view.onTarget = [this](std::optional<TodayTarget> t) { picked.push_back(t); };
    }

    // Returns the registered target of that kind, or null when targets are disabled or the kind
    // was never registered; the tests dereference it only after enabling targets.
    const TodayView::Target *target(TodayTarget which) const {
        for (const auto &t : view.targets())
            if (t.target == which) return &t;
        return nullptr;
    }
    // Fills exactly one point wide in the marker's colour: the selected-target marker.
    std::vector<QRectF> markers() const {
        // Matches width and colour exactly, so any one-point fill in that ink would be counted as
        // a marker too.
        std::vector<QRectF> out;
        for (const Piece &p : view.document()->pieces())
            if (p.kind == Piece::Kind::fill && p.rect.width() == 1 && p.color == ReadoutColors::ink(0.45))
                out.push_back(p.rect);
        return out;
    }
    // Looks a piece up by its exact text; a miss records a failure and hands back a static default
    // Piece, so the caller's later checks compare against empty values instead of following a null
    // pointer.
    const Piece &piece(const QString &text) const {
        const Piece *p = view.document()->find(text);
        EXPECT_NE(p, nullptr) << text.toStdString();
        static const Piece none;
        return p ? *p : none;
    }

    TodayView view;
    std::vector<std::string> selected;
    std::vector<std::optional<TodayTarget>> picked;
};

// The cases trace column = width − 2 × margin, with margin 22 below 700 and 48 from 700, held to
// 200..860: 699 gives 655 and 700 gives 604; 1400 would give 1304 and is held at 860; 150 would
// give 106 and is raised to 200.
TEST_F(Today, MarginAndColumnFollowTheWidth) {
    const struct {
        int width;
        double margin, column;
    } cases[] = {{300, 22, 256}, {699, 22, 655}, {700, 48, 604}, {900, 48, 804}, {1400, 48, 860}, {150, 22, 200}};
    view.setReading(fixtures::today());
    for (const auto &c : cases) {
        view.resize(c.width, 700);
        EXPECT_EQ(view.margin(), c.margin) << c.width;
        EXPECT_EQ(view.columnWidth(), c.column) << c.width;
        // The laid-out width follows each resize before the checks, so a width change is laid out
        // without waiting for a paint.
        EXPECT_EQ(view.laidOutWidth(), c.width);
        const Piece &eyebrow = piece(QStringLiteral("TODAY 00:00–16:40 · WORK SHAPE"));
        // The eyebrow starts 2 left of the margin at y 60 and is 4 wider than the column, 2 on
        // each side, at every width.
        EXPECT_EQ(eyebrow.rect.topLeft(), QPointF(c.margin - 2, 60)) << c.width;
        EXPECT_EQ(eyebrow.rect.width(), c.column + 4);
    }
}

TEST_F(Today, MeasuresTakeTwoColumnsFrom620Points) {
    view.setReading(fixtures::today());
    // At 900 the 804 column splits into 382 + 40 + 382: two columns with a 40-point gap, the
    // second starting at 48 + 382 + 40 = 470.
    view.resize(900, 700);  // L = 804: two columns of 382
    const double second = piece(QStringLiteral("TIME IN FLIGHT")).rect.left();
    EXPECT_DOUBLE_EQ(second, 48 + 382 + 40);
    EXPECT_DOUBLE_EQ(piece(QStringLiteral("TOKENS")).rect.left(), 48);
    // Third measure starts the second row, below both of the first.
    EXPECT_GT(piece(QStringLiteral("TOKENS")).rect.top(), piece(QStringLiteral("3 still running")).rect.bottom());
    // Values sit after a key column of min(0.52 × 382, 190).
    EXPECT_DOUBLE_EQ(piece(QStringLiteral("41")).rect.left(), 48 + 190);

    // 650 − 2 × 22 = 606, below 620, so the measures stack in one column at the 22 margin and TIME
    // IN FLIGHT falls below RUNS.
    view.resize(650, 700);  // L = 606: one column
    EXPECT_DOUBLE_EQ(piece(QStringLiteral("TIME IN FLIGHT")).rect.left(), 22);
    EXPECT_GT(piece(QStringLiteral("TIME IN FLIGHT")).rect.top(), piece(QStringLiteral("RUNS")).rect.top());
}

// A selection made while targets are off registers nothing, draws no marker and leaves the BY
// MODEL heading at ink 0.6.
TEST_F(Today, TargetsAreRegisteredOnlyWhenEnabled) {
    view.setReading(fixtures::today());
    view.setSelectedTarget(TodayTarget::byModel);
    EXPECT_TRUE(view.targets().empty());
    EXPECT_TRUE(markers().empty());
    EXPECT_EQ(piece(QStringLiteral("BY MODEL")).color, ReadoutColors::ink(0.6));

    view.setTargetsEnabled(true);
    std::vector<TodayTarget> registered;
    for (const auto &t : view.targets()) registered.push_back(t.target);
    // Header, the five measure words (not "LONGEST RUN"), BY MODEL (not BY PROJECT), the gaps.
    EXPECT_EQ(registered, (std::vector<TodayTarget>{TodayTarget::workShape, TodayTarget::runs, TodayTarget::runTime,
                                                    TodayTarget::tokens, TodayTarget::toolCalls, TodayTarget::waiting,
                                                    TodayTarget::byModel, TodayTarget::notAvailable}));
    // The header block runs from y 56 to 4 below its last clause, 4 wider than the column each side.
    const QRectF header = target(TodayTarget::workShape)->rect;
    // 44 is the 48 margin less 4, and 56 is 4 above the eyebrow's y of 60.
    EXPECT_EQ(header.topLeft(), QPointF(44, 56));
    EXPECT_EQ(header.width(), 804 + 8);
    // A measure's box is its key and value, 4 points around.
    const QRectF runs = target(TodayTarget::runs)->rect;
    EXPECT_TRUE(runs.contains(piece(QStringLiteral("RUNS")).rect.center()));
    // A point 2 in from the value's top-left corner must lie inside the box, so the box covers the
    // value as well as the key.
    EXPECT_TRUE(runs.contains(piece(QStringLiteral("41")).rect.topLeft() + QPointF(2, 2)));
    EXPECT_DOUBLE_EQ(runs.left(), 44);
}

TEST_F(Today, TheSelectedTargetHasAMarkerAndABrightTitle) {
    view.setReading(fixtures::today());
    view.setTargetsEnabled(true);
    view.setSelectedTarget(TodayTarget::byModel);
    const QRectF box = target(TodayTarget::byModel)->rect;
    ASSERT_EQ(markers().size(), 1u);
    // The marker is one point wide, 8 left of the box and inset 4 at top and bottom.
    EXPECT_EQ(markers()[0], QRectF(box.left() - 8, box.top() + 4, 1, box.height() - 8));
    EXPECT_EQ(piece(QStringLiteral("BY MODEL")).color, ReadoutColors::ink(0.96));
    EXPECT_EQ(piece(QStringLiteral("BY PROJECT")).color, ReadoutColors::ink(0.6));

    view.setSelectedTarget(TodayTarget::tokens);
    EXPECT_EQ(piece(QStringLiteral("TOKENS")).color, ReadoutColors::ink(0.96));
    EXPECT_EQ(piece(QStringLiteral("BY MODEL")).color, ReadoutColors::ink(0.6));
    ASSERT_EQ(markers().size(), 1u);
    EXPECT_EQ(markers()[0].left(), target(TodayTarget::tokens)->rect.left() - 8);

    // Setting the same target, the same enabled state and an equal reading again must leave the
    // build count unchanged.
    const int builds = view.buildCount();
    view.setSelectedTarget(TodayTarget::tokens);
    view.setTargetsEnabled(true);
    view.setReading(fixtures::today());
    EXPECT_EQ(view.buildCount(), builds);
}

TEST_F(Today, ClicksSelectFailuresPickTargetsOrClear) {
    view.setReading(fixtures::today());
    view.setTargetsEnabled(true);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The fixture has one failure, so exactly one clickable region carries its id.
    ASSERT_EQ(view.clickable().size(), 1u);
    EXPECT_EQ(view.clickable()[0].id, "run-77");

    // Through real mouse events on the document, scrolled so the failure is visible.
    const QRectF failure = view.clickable()[0].rect;
    // ensureVisible with a 200-point vertical margin scrolls the failure into the viewport, so the
    // mouse event sent at its document coordinates lands on a visible part.
    view.scroll()->ensureVisible(0, int(failure.center().y()), 0, 200);
    QTest::mouseClick(view.document(), Qt::LeftButton, {}, failure.center().toPoint());
    EXPECT_EQ(selected, std::vector<std::string>{"run-77"});

    // clicked takes document coordinates directly, without going through mouse events.
    view.clicked(target(TodayTarget::waiting)->rect.center());
    view.clicked(QPointF(5, 5));  // empty space clears the target
    EXPECT_EQ(picked, (std::vector<std::optional<TodayTarget>>{TodayTarget::waiting, std::nullopt}));

    // Without targets a figure picks nothing, but failures stay clickable.
    const QPointF figure = target(TodayTarget::waiting)->rect.center();
    view.setTargetsEnabled(false);
    picked.clear();
    // With targets off the old figure reports nullopt, while the failure click still reaches
    // onSelect, making two selections in all.
    view.clicked(figure);
    view.clicked(view.clickable()[0].rect.center());
    EXPECT_EQ(picked, std::vector<std::optional<TodayTarget>>{std::nullopt});
    EXPECT_EQ(selected.size(), 2u);
}

// Building the menu reports nothing; only triggering its single action sends the target through
// onTarget. Empty space, or any point once targets are off, gives no menu.
TEST_F(Today, SecondaryClickOffersShowEvidenceOnTargetsOnly) {
    view.setReading(fixtures::today());
    view.setTargetsEnabled(true);
    const QPointF heading = piece(QStringLiteral("BY MODEL")).rect.center();
    auto menu = view.evidenceMenu(heading);
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Show Evidence"));
    EXPECT_TRUE(picked.empty());
    menu->actions()[0]->trigger();
    EXPECT_EQ(picked, std::vector<std::optional<TodayTarget>>{TodayTarget::byModel});

    EXPECT_FALSE(view.evidenceMenu(QPointF(5, 5)));
    view.setTargetsEnabled(false);
    EXPECT_FALSE(view.evidenceMenu(heading));
}

// Six hours in a width of 6 × 40 − 3 give a pitch of 40 and bars 37 wide at x = 40 × index. A full
// hour of 3,600,000 ms reaches 64 with its bottom at 78; 9e9 is held at 64; zero and NaN still
// draw 1 point; 60,000 ms gives 64 / 60.
TEST(TodayHours, BarsLabelsAndThinning) {
    std::vector<TodayReading::Hour> hours{{8, 59'999, 1, 1}, {9, 60'000, 1, 2}, {10, 3'600'000, 9, 4},
                                          {11, 9e9, 2, 1},   {12, 0, 0, 0},     {13, std::nan(""), 0, 0}};
    const auto cols = HoursView::columns(hours, 6 * 40 - 3);  // w = 37, pitch 40
    ASSERT_EQ(cols.size(), 6u);
    // Durations show from 60,000 ms: 59,999 stays hidden and 60,000 shows.
    EXPECT_FALSE(cols[0].durationShown);
    EXPECT_TRUE(cols[1].durationShown);
    EXPECT_FALSE(cols[0].bright);
    EXPECT_TRUE(cols[1].bright);
    EXPECT_EQ(cols[2].bar, QRectF(80, 78 - 64, 37, 64));
    EXPECT_EQ(cols[3].bar.height(), 64);
    EXPECT_EQ(cols[4].bar.height(), 1);
    EXPECT_EQ(cols[5].bar.height(), 1);
    EXPECT_NEAR(cols[1].bar.height(), 64.0 / 60, 1e-9);

    // Hour labels: every column from a pitch of 26, every second from 13, else every third.
    const struct {
        double pitch;
        std::vector<bool> shown;
    } thinning[] = {{26, {1, 1, 1, 1, 1, 1}}, {25.9, {1, 0, 1, 0, 1, 0}}, {13, {1, 0, 1, 0, 1, 0}},
                    {12.9, {1, 0, 0, 1, 0, 0}}};
    for (const auto &t : thinning) {
        // A width of 6 × pitch − 3 gives each case exactly the pitch it names.
        const auto c = HoursView::columns(hours, 6 * t.pitch - 3);
        for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i].hourShown, t.shown[i]) << t.pitch << " " << i;
        // Durations need a pitch of 26 even for a full hour.
        EXPECT_EQ(c[2].durationShown, t.pitch >= 26);
    }

    // 1,500,000 ms is 25 minutes; hours are zero-padded, and an empty hour still reads 0m and 0
    // runs.
    EXPECT_EQ(HoursView::accessibleText({{9, 1'500'000, 4, 2}, {10, 0, 0, 0}}),
              QStringLiteral("09:00, 25m in flight, 4 runs; 10:00, 0m in flight, 0 runs"));
}

TEST_F(Today, ThePlaceholderShowsOnlyWithoutAReading) {
    view.setPlaceholder(QStringLiteral("TODAY and the LOG are read from the Core; the synthetic feed has none."));
    const Piece &text = piece(QStringLiteral("TODAY and the LOG are read from the Core; the synthetic feed has none."));
    // 46 is 2 left of the 48 margin at this width, the same offset as the eyebrow.
    EXPECT_EQ(text.rect.topLeft(), QPointF(46, 60));
    const int builds = view.buildCount();
    // The same placeholder text again must not rebuild.
    view.setPlaceholder(QStringLiteral("TODAY and the LOG are read from the Core; the synthetic feed has none."));
    EXPECT_EQ(view.buildCount(), builds);

    view.setReading(fixtures::today());
    const int withReading = view.buildCount();
    // Once a reading is shown, a new placeholder neither rebuilds nor appears.
    view.setPlaceholder(QStringLiteral("Core restarting"));
    EXPECT_EQ(view.buildCount(), withReading);
    EXPECT_EQ(view.document()->find(QStringLiteral("Core restarting")), nullptr);
}

TEST_F(Today, KeepsItsScrollPositionAndRebuildsOnlyOnChange) {
    // A 300-point height makes the document scroll further than 400, which the later checks need.
    view.resize(900, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.setReading(fixtures::today());
    QScrollBar *bar = view.scroll()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 400);
    bar->setValue(400);
    const int builds = view.buildCount();

    view.setReading(fixtures::today());  // equal: nothing at all
    // Only a height change: the layout depends on width, so the document is kept and the scroll
    // value stays at 400.
    view.resize(900, 320);               // taller only: no rebuild
    EXPECT_EQ(view.buildCount(), builds);
    EXPECT_EQ(bar->value(), 400);

    TodayReading later = fixtures::today();
    later.measures[0].value = "42";
    // One changed value costs one rebuild, and the scroll position survives it.
    view.setReading(later);
    EXPECT_EQ(view.buildCount(), builds + 1);
    EXPECT_EQ(bar->value(), 400);
    EXPECT_NE(view.document()->find(QStringLiteral("42")), nullptr);

    // A width change rebuilds even though the reading is equal.
    view.resize(700, 320);
    EXPECT_EQ(view.buildCount(), builds + 2);
}

TEST_F(Today, EveryReadingTextPassesTheFilterAndStaysPlain) {
    TodayReading r = fixtures::today();
    r.headline = "tarsel <b>broke</b> &amp; mended";
    // The filter runs before the headline is upper-cased: tarsel becomes project-1 and then
    // PROJECT-1, while the tags and the entity come out as literal letters, not markup.
    view.setDisplayText([](const QString &t) { return QString(t).replace(QStringLiteral("tarsel"), QStringLiteral("project-1")); });
    view.setReading(r);
    EXPECT_NE(view.document()->find(QStringLiteral("PROJECT-1 <B>BROKE</B> &AMP; MENDED")), nullptr);
    // The failure label also passes the filter but keeps its case.
    EXPECT_NE(view.document()->find(QStringLiteral("project-1 · fix the LOG sort")), nullptr);  // failure label
    for (const Piece &p : view.document()->pieces())
        EXPECT_FALSE(p.text().contains(QStringLiteral("tarsel"))) << p.text().toStdString();
    // A failure row carries its count in red after the detail.
    const Piece &detail = piece(QStringLiteral("22 runs · 11.2M tok  1 failed"));
    ASSERT_EQ(detail.runs.size(), 2);
    EXPECT_EQ(detail.runs[1].color, ReadoutColors::failingRed());
    // Tones colour values; an inferred value says so.
    EXPECT_EQ(piece(QStringLiteral("1,204")).runs[0].color, ReadoutColors::failingRed());
    EXPECT_EQ(piece(QStringLiteral("18.4M  inferred")).toolTip, QStringLiteral("cache reads billed at input price"));
}

TEST_F(Today, EmptyAndAbsurdReadingsDrawWithoutHarm) {
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.setTargetsEnabled(true);
    // An empty reading has no failures to click, hides the hours strip, and must still grab
    // without harm.
    view.setReading(TodayReading{});
    EXPECT_TRUE(view.clickable().empty());
    EXPECT_FALSE(view.hoursView()->isVisible());
    view.grab();

    TodayReading r = fixtures::today();
    const double inf = std::numeric_limits<double>::infinity();
    // 50,000 characters followed by a newline, a tab and a control character.
    r.headline = std::string(50'000, 'x') + "\n\t\x01";
    // 2,000 hours, each with the largest hour, an infinite duration, −1 runs and the smallest
    // peak.
    r.hours.assign(2'000, {std::numeric_limits<std::int64_t>::max(), inf, -1, std::numeric_limits<std::int64_t>::min()});
    r.groups[0].rows[0].fraction = std::nan("");
    r.groups[0].rows[1].fraction = -inf;
    r.groups[0].rows[0].failed = std::numeric_limits<std::int64_t>::max();
    r.tokens[0].fraction = 1e308;
    // Pads the measures to 200 copies of the first one.
    r.measures.resize(200, r.measures[0]);
    view.setReading(r);
    EXPECT_FALSE(view.grab().isNull());
    // Every piece must have a finite size, and no fill may be wider than the column, whatever the
    // fractions were.
    for (const Piece &p : view.document()->pieces()) {
        EXPECT_TRUE(std::isfinite(p.rect.width()) && std::isfinite(p.rect.height()));
        if (p.kind == Piece::Kind::fill) {
            EXPECT_LE(p.rect.width(), view.columnWidth());
        }
    }
}

}  // namespace

namespace {

// As a user sees it: the view on the dark window at 900 × 700 (and narrow), and the
// whole document.
TEST(TodayPicture, DrawsTheDayOnTheDarkWindow) {
    // The narrow window is 560 wide, so the margin is 22; scrolled 260 down, the first 18 columns
    // must hold no ink.
    Mono::registerBundled(QStringLiteral(TARSEL_BUNDLE "/Resources/Fonts"));
    {
        QWidget narrow;
        QPalette palette = narrow.palette();
        palette.setColor(QPalette::Window, fixtures::windowBackground);
        narrow.setPalette(palette);
        narrow.setAutoFillBackground(true);
        narrow.resize(560, 700);
        // The view is a child of the window and is deleted with it at the end of the block.
        auto *view = new TodayView(&narrow);
        view->setGeometry(narrow.rect());
        view->setReading(fixtures::today());
        narrow.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&narrow));
        view->scroll()->verticalScrollBar()->setValue(260);
        const QImage shown = narrow.grab().toImage();
        fixtures::keepPicture(shown, QStringLiteral("today-560.png"));
        EXPECT_EQ(fixtures::inkedPixels(shown, QRect(0, 0, 18, 700)), 0);
    }
    QWidget window;
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, fixtures::windowBackground);
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.resize(900, 700);
    auto *view = new TodayView(&window);
    view->setGeometry(window.rect());
    view->setTargetsEnabled(true);
    view->setSelectedTarget(TodayTarget::tokens);
    view->setReading(fixtures::today());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const QImage shown = window.grab().toImage();
    fixtures::keepPicture(shown, QStringLiteral("today.png"));
    // At 900 the margin is 48, so the eyebrow starts at 46; the band 46..849 × 60..119 must hold
    // over 200 inked pixels, while the first 30 columns stay clear.
    EXPECT_GT(fixtures::inkedPixels(shown, QRect(46, 60, 804, 60)), 200);  // eyebrow and headline
    EXPECT_EQ(fixtures::inkedPixels(shown, QRect(0, 0, 30, 700)), 0);      // nothing spills into the margin

    // The whole document, failures included, laid on the background.
    QImage whole(view->document()->size(), QImage::Format_ARGB32_Premultiplied);
    whole.fill(fixtures::windowBackground);
    view->document()->render(&whole, {}, {}, QWidget::DrawChildren);
    fixtures::keepPicture(whole, QStringLiteral("today-document.png"));
    const QRectF failure = view->clickable().at(0).rect;
    int red = 0;
    for (int y = int(failure.top()); y < int(failure.bottom()); ++y)
        for (int x = int(failure.left()); x < int(failure.right()); ++x) {
            const QColor c = whole.pixelColor(x, y);
            // Counts pixels whose red exceeds green by more than 40, so the failure's partly
            // covered edge pixels count as well.
            red += c.red() - c.green() > 40;  // failing red, however antialiased
        }
    EXPECT_GT(red, 20);
}

}  // namespace
