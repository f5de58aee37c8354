// The reading view in a real QApplication: the layouts on either side of 520 points,
// the reading's parts and footer, the chips and their callbacks, evidence click areas
// and the cursor over them, the scope menu, the privacy filter, and hostile text.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QScrollBar>
#include <QTest>

#include "inspector_samples.hpp"
#include "readings/ReadingView.hpp"

using namespace tarsel;
using namespace tarsel::samples;
using Query = ReadingRequest::Query;
using Scope = ReadingRequest::Scope;

namespace {

// Builds the content the tests show: fixed head and title strings, the request as the third field
// and the optional reading last. The default request, breakdown today by model, is the same
// request `byModel()` carries, so the head and footer agree with the reading.
ReadingContent contentFor(std::optional<ActivityReading> reading,
                          ReadingRequest shown = request(Query::breakdown, Scope::today, std::nullopt, "model")) {
    return {"PERIOD · NOTHING SELECTED", "TODAY", shown, std::move(reading)};
}

// Keeps the order `chips()` returns, so comparing the lists checks which chips exist and also
// their order.
QStringList chipTitles(const ReadingView &view) {
    QStringList out;
    for (Chip *chip : view.chips()) out << chip->title();
    return out;
}

// Each callback either appends what it received or bumps a counter. Tests can then assert both how
// often a chip, row or menu fired and with what.
class ReadingViewTest : public testing::Test {
protected:
    void SetUp() override {
        useBundledFonts();
        // The callbacks are installed before any content is shown, so a click made right after
        // `showAt` is already recorded.
        view.onFocus = [this](const ReadingRequest &r) { focused.push_back(r); };
        view.onScope = [this](Scope s) { scopes.push_back(s); };
        view.onCompare = [this] { ++compares; };
        view.onSummaryOfA = [this] { ++summaries; };
        view.onCopy = [this] { ++copies; };
    }

    // Resizes before `setContent`, so the first render already uses the final size. With `exposed`
    // false, used for sizes a window system may never expose (such as 0×0), it only drains pending
    // events. A failing ASSERT here returns from `showAt` alone, and the calling test carries on.
    void showAt(int width, int height, std::optional<ReadingContent> content, bool exposed = true) {
        view.resize(width, height);
        view.setContent(std::move(content));
        view.show();
        if (exposed) ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        else QApplication::processEvents();
    }

    // The centre of a body area, in view coordinates.
    QPoint viewPoint(QPointF inBody) const { return view.body()->mapTo(&view, inBody.toPoint()); }

    // The fixture reuses one view across loop iterations. Each `showAt` gives it a new size and
    // new content instead of a fresh widget.
    ReadingView view;
    std::vector<ReadingRequest> focused;
    std::vector<Scope> scopes;
    int compares = 0, summaries = 0, copies = 0;
};

// A reading whose head parts fit above the footer at 520 points in a 300-point column.
ActivityReading brief() {
    // The verdict and the first reason stay, and both are checked in the 520 test. Everything else
    // that could lengthen the head is removed.
    ActivityReading reading = byModel();
    reading.qualification.reset();
    reading.finding.reset();
    reading.observation.clear();
    reading.reasons.resize(1);
    return reading;
}

// One row of the 519/520 table. `partsInHead` says whether the verdict and first reason sit in the
// head or scroll in the body. `terminal` says whether the footer shows TERMINAL, and `compact` is
// the expected flag on every chip.
struct Split {
    const char *name;
    int height;
    ActivityReading reading;
    bool partsInHead;
    bool terminal;
    bool compact;
};

TEST_F(ReadingViewTest, FromFiveHundredTwentyPointsThePartsStayInTheHeadAndOnlyEvidenceScrolls) {
    const Split splits[] = {
        {"519", 519, brief(), false, false, true},
        {"520", 520, brief(), true, true, false},
        // A head that would leave the evidence no room scrolls its parts as well.
        {"520, a head too tall for it", 520, byModel(), false, true, false},
    };
    for (const Split &split : splits) {
        // Names the table row in any failure, because one view is reused for all three.
        SCOPED_TRACE(split.name);
        showAt(300, split.height, contentFor(split.reading));
        const QStringList head = textsIn(view.head()), body = textsIn(view.body()), footer = textsIn(view.footer());

        // Each part must be in exactly one place: the head when the layout keeps it there,
        // otherwise the body.
        for (const QString &part : {QStringLiteral("CLAUDE-OPUS CARRIED THE DAY"), QStringLiteral("61 of 118 runs, 4h 12m in flight")}) {
            EXPECT_EQ(head.contains(part), split.partsInHead) << part.toStdString();
            EXPECT_EQ(body.contains(part), !split.partsInHead) << part.toStdString();
        }
        EXPECT_TRUE(body.contains(QStringLiteral("EVIDENCE")));
        EXPECT_FALSE(head.contains(QStringLiteral("EVIDENCE")));
        EXPECT_EQ(footer.contains(QStringLiteral("TERMINAL")), split.terminal);
        // The command line shows in the footer at both heights; only the TERMINAL label depends on
        // the 520 split.
        EXPECT_TRUE(footer.contains(QStringLiteral("tarsel-core --reading breakdown/today//model")));

        // Chips: compact below 520, with the flow's gap of 6 or 8 between lines.
        const std::vector<Chip *> chips = view.chips();
        ASSERT_EQ(chips.size(), 3u);
        for (Chip *chip : chips) EXPECT_EQ(chip->compact(), split.compact);
        EXPECT_EQ(chips[0]->y(), chips[1]->y());
        // At 300 points the third chip wraps to the next line and starts at the 22-point left
        // inset, the same inset the evidence columns use.
        EXPECT_EQ(chips[2]->x(), 22) << "\"Copy as Text\" does not fit beside the others at 300 points";
        // Line two starts one chip height plus the gap below line one: 6 points when compact, 8
        // otherwise.
        EXPECT_EQ(chips[2]->y(), chips[0]->y() + chips[0]->height() + (split.compact ? 6 : 8));

        // Frames: head, then the scroll view down to 14 points above the footer, the
        // footer ending 18 points below the chips at the bottom edge.
        const QRect footerFrame = view.footer()->geometry();
        // QRect's bottom is inclusive, hence the +1: the footer ends exactly at the view's bottom
        // edge.
        EXPECT_EQ(footerFrame.bottom() + 1, split.height);
        // The footer's height is the last chip's bottom edge in footer coordinates plus the
        // 18-point bottom margin.
        EXPECT_EQ(footerFrame.height(), chips[2]->geometry().bottom() + 1 + 18);
        EXPECT_EQ(view.scroll()->y(), view.head()->height());
        // Rounding in the layout may leave the scroll view's bottom one point off the 14-point
        // gap, hence the tolerance of 1.
        EXPECT_NEAR(view.scroll()->geometry().bottom() + 1, footerFrame.top() - 14, 1);
        EXPECT_GE(view.scroll()->height(), split.partsInHead ? 60 : 100);
        // The body is at least as tall as the viewport, so it fills the scroll view even when it
        // is short.
        EXPECT_GE(view.body()->height(), view.scroll()->viewport()->height());
    }
}

// With no reading, the head shows the request's resolution in place of the reading's parts.
TEST_F(ReadingViewTest, WithoutAReadingTheHeadShowsTheRequestAndCopyIsDisabled) {
    showAt(300, 600, contentFor(std::nullopt));
    EXPECT_EQ(textsIn(view.head()),
              (QStringList{"PERIOD · NOTHING SELECTED", "TODAY", "BREAKDOWN · MODEL"}));
    EXPECT_TRUE(view.head()->findChildren<RuleView *>().isEmpty()) << "no head rule without a reading";
    EXPECT_TRUE(labelsIn(view.body()).isEmpty());
    EXPECT_TRUE(textsIn(view.footer()).isEmpty()) << "no TERMINAL and no command";
    // The footer still draws its single rule even though it has no text.
    ASSERT_EQ(view.footer()->findChildren<RuleView *>().size(), 1);

    // The chips follow the request, not the reading: a breakdown for today gets the scope chip,
    // Against Previous and Copy.
    EXPECT_EQ(chipTitles(view), (QStringList{"Today \u2304", "Against Previous", "Copy as Text"}));
    const std::vector<Chip *> chips = view.chips();
    // The first chip sits 13 points below the footer's top edge.
    EXPECT_EQ(chips[0]->y(), 13);
    EXPECT_TRUE(chips[0]->isEnabled());
    EXPECT_TRUE(chips[1]->isEnabled());
    EXPECT_FALSE(chips[2]->isEnabled());
    // A click on the disabled Copy chip must not reach `onCopy`.
    QTest::mouseClick(chips[2], Qt::LeftButton);
    EXPECT_EQ(copies, 0);
}

TEST_F(ReadingViewTest, ThePartialReadingDrawsTheHeadRuleDashed) {
    for (const bool partial : {false, true}) {
        ActivityReading reading = byModel();
        reading.partial = partial;
        showAt(300, 519, contentFor(reading));
        // Only the head's direct children are counted, so rules nested deeper are ignored. The
        // single rule's dash follows `partial`.
        const QList<RuleView *> rules = view.head()->findChildren<RuleView *>(Qt::FindDirectChildrenOnly);
        ASSERT_EQ(rules.size(), 1);
        EXPECT_EQ(rules.first()->dashed(), partial);
    }
}

// `setContent` with equal content must keep the rendered widgets: the render count is unchanged
// and the first head label is the same object.
TEST_F(ReadingViewTest, OnlyADifferentContentRebuilds) {
    const ReadingContent base = contentFor(byModel());
    showAt(300, 600, base);
    const int renders = view.renderCount();
    StyledLabel *first = labelsIn(view.head()).first();
    view.setContent(base);
    EXPECT_EQ(view.renderCount(), renders);
    EXPECT_EQ(labelsIn(view.head()).first(), first);

    // Each copy differs from `base` in exactly one field: head, title, request or the reading's
    // finding. Consecutive items also differ from each other, so each causes exactly one render.
    ReadingContent head = base, title = base, asked = base, answer = base;
    head.head = "SELECTED · READOUT";
    title.title = "LAST 7D";
    asked.request = base.request.scoped(Scope::last7d);
    answer.reading->finding = "Another finding.";
    int expected = renders;
    for (const ReadingContent &changed : {head, title, asked, answer}) {
        view.setContent(changed);
        EXPECT_EQ(view.renderCount(), ++expected);
    }
}

TEST_F(ReadingViewTest, EvidenceRowsWithAFocusAreClickableAcrossTheRowAndFourPointsBeyond) {
    showAt(300, 1200, contentFor(byModel()));  // tall enough for every row to show
    const std::vector<ReadingView::Area> areas = view.bodyRequests();
    // Of the five evidence rows, the fourth has no focus, which leaves four areas in row order.
    ASSERT_EQ(areas.size(), 4u) << "the row without a focus has no area";
    // U is the 256-point column between the two 22-point insets. An area starts at 18 (22 − 4) and
    // is 264 wide, so it reaches 4 points past both sides of the column.
    const double U = 300 - 44;
    for (const ReadingView::Area &area : areas) {
        EXPECT_DOUBLE_EQ(area.rect.left(), 18);
        EXPECT_DOUBLE_EQ(area.rect.width(), U + 8);
    }
    EXPECT_EQ(areas[1].request, focusOn("gpt-5-codex"));

    const QRectF codex = areas[1].rect;
    // The centre and one point inside each edge of the codex area must all ask for its focus.
    clickAt(&view, viewPoint(codex.center()));
    clickAt(&view, viewPoint({codex.left() + 1, codex.center().y()}));
    clickAt(&view, viewPoint({codex.right() - 1, codex.center().y()}));
    ASSERT_EQ(focused.size(), 3u);
    for (const ReadingRequest &r : focused) EXPECT_EQ(r, focusOn("gpt-5-codex"));

    // Outside the row's area, and on the row that carries no focus.
    focused.clear();
    // Two points left of the area is outside it; a click there must ask for nothing.
    clickAt(&view, viewPoint({codex.left() - 2, codex.center().y()}));
    StyledLabel *unfocused = labelWith(view.body(), QStringLiteral("unknown model\nruns whose logs name no model"));
    ASSERT_NE(unfocused, nullptr);
    // The centre of the unfocused row's label lies inside its row but under no area.
    const QPoint onUnfocused = unfocused->mapTo(&view, unfocused->rect().center());
    clickAt(&view, onUnfocused);
    EXPECT_TRUE(focused.empty());

    // The pointing hand shows over the areas only.
    QTest::mouseMove(view.body(), view.body()->mapFrom(&view, viewPoint(codex.center())));
    EXPECT_EQ(view.cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseMove(view.body(), view.body()->mapFrom(&view, onUnfocused));
    EXPECT_NE(view.cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(ReadingViewTest, AScrolledBodyIsClickedWhereItIsSeenAndNotWhereItIsHidden) {
    ActivityReading reading = byModel();
    // Thirty more focused rows make the evidence far taller than the viewport at 519 points.
    for (int i = 0; i < 30; ++i)
        reading.evidence.push_back({"model-" + std::to_string(i), std::nullopt, "1k", "observed", focusOn("model-" + std::to_string(i))});
    showAt(300, 519, contentFor(reading));
    const ReadingView::Area last = view.bodyRequests().back();
    // Area rects are in body coordinates. Unscrolled, a bottom beyond the viewport's height means
    // the row is hidden.
    ASSERT_GT(last.rect.bottom(), view.scroll()->viewport()->height()) << "the last row starts out of sight";

    // Out of sight, its place lies under the footer: nothing is asked.
    EXPECT_FALSE(view.requestAt(viewPoint(last.rect.center())).has_value());
    clickAt(&view, viewPoint(last.rect.center()));
    EXPECT_TRUE(focused.empty());

    // After scrolling to the end, `viewPoint` maps through the moved body. The same body rect now
    // lands where the row is drawn, and the click asks for model-29, the last row added.
    view.scroll()->verticalScrollBar()->setValue(view.scroll()->verticalScrollBar()->maximum());
    QApplication::processEvents();
    clickAt(&view, viewPoint(last.rect.center()));
    ASSERT_EQ(focused.size(), 1u);
    EXPECT_EQ(focused[0], focusOn("model-29"));
}

TEST_F(ReadingViewTest, AnEvidenceRowWithoutAValueGivesTheMainTextTheWidthUpToTheCode) {
    showAt(300, 1200, contentFor(byModel()));
    // C is the 256-point column less 80, which gives 176.
    const double C = 300 - 44 - 80;
    StyledLabel *withValue = labelWith(view.body(), QStringLiteral("gpt-5-codex\n38 runs · 1h 40m"));
    StyledLabel *withoutValue = labelWith(view.body(), QStringLiteral("unknown model\nruns whose logs name no model"));
    StyledLabel *value = labelWith(view.body(), QStringLiteral("2.9M"));
    ASSERT_TRUE(withValue && withoutValue && value);
    // 176 − 10 + 4 gives 170: without a value, the main text takes the width up to the code
    // column.
    EXPECT_EQ(withoutValue->width(), int(C - 10 + 4));
    EXPECT_LT(withValue->width(), withoutValue->width());
    // The value sits right-aligned before the code column and clear of the main text.
    EXPECT_GE(value->x(), withValue->geometry().right());
    StyledLabel *code = labelWith(view.body(), QStringLiteral("inferred"));
    ASSERT_NE(code, nullptr);
    // The code label sits at 22 + 176 − 2, which is 196, and the value must end at or before it.
    EXPECT_EQ(code->x(), int(22 + C - 2));
    EXPECT_LE(value->geometry().right(), code->x());
}

struct ChipCase {
    ReadingRequest request;
    QStringList titles;
};

// Each case pairs a request with the chips it should produce. A compare offers only Copy and
// Summary of A. A summary for last 7 days labels the scope chip "Last 7 Days ⌄".
TEST_F(ReadingViewTest, TheChipsFollowTheRequestAndEachCallsItsOwnCallback) {
    const ChipCase cases[] = {
        {request(Query::compare, Scope::today), {"Copy as Text", "Summary of A"}},
        {request(Query::summary, Scope::last7d), {"Last 7 Days \u2304", "Against Previous", "Copy as Text"}},
        {request(Query::availability, Scope::today, "tokens"), {"Today \u2304", "Against Previous", "Copy as Text"}},
    };
    for (const ChipCase &c : cases) {
        SCOPED_TRACE(c.request.resolution());
        ActivityReading reading = byModel();
        // The reading carries the same request as the content, so nothing else differs between the
        // cases.
        reading.request = c.request;
        showAt(560, 600, contentFor(reading, c.request));
        EXPECT_EQ(chipTitles(view), c.titles);
    }

    // A click on a chip is the chip's alone, even over the footer; each calls its own.
    showAt(560, 600, contentFor(byModel(), request(Query::compare)));
    // `clickAt` sends each click to the widget under the point, as a user's click would. The
    // compare content has Copy and Summary of A, so each fires once, and no footer click asks for
    // a focus.
    for (Chip *chip : view.chips()) clickAt(&view, chip->mapTo(&view, chip->rect().center()));
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(summaries, 1);
    EXPECT_EQ(compares, 0);
    EXPECT_TRUE(focused.empty());
}

TEST_F(ReadingViewTest, AChipWhosePressReplacesTheContentSurvivesItsOwnClick) {
    showAt(560, 600, contentFor(byModel()));
    const ReadingContent compared = contentFor(std::nullopt, request(Query::compare));
    // The callback replaces the content synchronously, inside the chip's own click handling. The
    // clicked chip must still finish handling its click, and the new chips must show.
    view.onCompare = [&] { view.setContent(compared); };  // as the controller does, at once
    Chip *against = findChip(&view, QStringLiteral("Against Previous"));
    ASSERT_NE(against, nullptr);
    QTest::mouseClick(against, Qt::LeftButton, {}, against->rect().center());
    // Lets anything queued by the click run before the content and chips are checked.
    QApplication::processEvents();
    EXPECT_EQ(view.content(), compared);
    EXPECT_EQ(chipTitles(view), (QStringList{"Copy as Text", "Summary of A"}));
}

TEST_F(ReadingViewTest, AChipIsPressedOnlyWhenTheMouseIsReleasedInsideIt) {
    showAt(560, 600, contentFor(byModel()));
    Chip *against = findChip(&view, QStringLiteral("AGAINST PREVIOUS"));
    ASSERT_NE(against, nullptr);
    // A press inside marks the chip as pressing.
    QTest::mousePress(against, Qt::LeftButton, {}, against->rect().center());
    EXPECT_TRUE(against->pressing());
    QTest::mouseMove(against, QPoint(against->width() + 30, against->height() / 2));
    // The release comes 30 points right of the chip, so no callback fires and the pressing state
    // clears.
    QTest::mouseRelease(against, Qt::LeftButton, {}, QPoint(against->width() + 30, against->height() / 2));
    EXPECT_EQ(compares, 0);
    EXPECT_FALSE(against->pressing());

    // A full click inside then calls `onCompare` exactly once.
    QTest::mouseClick(against, Qt::LeftButton, {}, against->rect().center());
    EXPECT_EQ(compares, 1);
}

TEST_F(ReadingViewTest, TheScopeMenuOffersBothScopesAndReportsTheChosenOne) {
    showAt(300, 600, contentFor(byModel()));
    Chip *scope = view.chips().front();
    // Clicking the scope chip opens the menu that `scopeMenu()` returns.
    QTest::mouseClick(scope, Qt::LeftButton, {}, scope->rect().center());
    QMenu *menu = view.scopeMenu();
    ASSERT_NE(menu, nullptr);
    const QList<QAction *> actions = menu->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Today"));
    EXPECT_EQ(actions[1]->text(), QStringLiteral("Last 7 Days"));
    // The checked action matches the current scope, today.
    EXPECT_TRUE(actions[0]->isChecked());
    EXPECT_FALSE(actions[1]->isChecked());
    // The menu opens at the chip's bottom-left corner, 4 points lower, in global coordinates.
    EXPECT_EQ(menu->pos(), scope->mapToGlobal(QPoint(0, scope->height() + 4)));
    actions[1]->trigger();
    // A word that names no scope adds nothing, so the triggered action stays the only report.
    view.scopeChosen(QStringLiteral("last7d"));  // not a scope's word: ignored
    ASSERT_EQ(scopes.size(), 1u);
    EXPECT_EQ(scopes[0], Scope::last7d);
    // Closes the menu so it does not stay open after the test.
    menu->close();
}

TEST_F(ReadingViewTest, EveryTextFromTheCorePassesThroughTheFilterAndStaysPlain) {
    // Every text field holds "secret", and so does the content's head and title, so any label that
    // bypasses the filter would still contain the word.
    ActivityReading reading;
    reading.request = request(Query::compare, Scope::last7d);
    reading.title = "secret";
    reading.resolution = "secret resolution";
    reading.window = "secret window";
    reading.periods = std::vector<ActivityReading::Period>{{"A", "secret w", "secret s"}};
    reading.qualification = "secret qualification";
    reading.verdict = "<b>secret</b> verdict";
    reading.finding = "secret finding";
    reading.reasons = {{"1", "secret reason"}};
    reading.observation = {{"secret key", "secret value"}};
    reading.evidenceCaption = "secret caption";
    reading.evidence = {{"secret k", std::string("secret t"), "secret v", "secret e", std::nullopt}};
    reading.command = "tarsel-core --reading secret";
    showAt(300, 519, ReadingContent{"secret head", "secret title", reading.request, reading});
    // The filter is set after the content is shown, so the text already rendered must also pass
    // through it.
    view.setDisplayText([](const QString &text) { return QString(text).replace("secret", "alias"); });

    const QStringList all = textsIn(&view);
    // More than 15 labels ensures the loop below covers many of the core's texts.
    ASSERT_GT(all.size(), 15);
    for (const QString &text : all) EXPECT_FALSE(text.contains("secret")) << text.toStdString();
    // The label keeps the tags literally: the text stays plain and is not read as rich text.
    EXPECT_TRUE(all.contains(QStringLiteral("<b>alias</b> verdict"))) << "markup is shown as written";
}

TEST_F(ReadingViewTest, HostileTextAndTinySizesNeverBreakIt) {
    ActivityReading reading = byModel();
    // The million-character finding, the control characters, a 5000-digit value and an empty
    // reason are all shown at each size.
    reading.finding = std::string(1'000'000, 'x');
    reading.verdict = "line\nbreak\r\nand\ttab\x01" "bell";
    reading.evidence[0].v = std::string(5000, '9');  // a value wider than any row
    reading.reasons.push_back({"", ""});
    for (const QSize size : {QSize(0, 0), QSize(10, 10), QSize(300, 519), QSize(2000, 3000)}) {
        SCOPED_TRACE(size.width());
        // Not waiting for exposure, since a 0×0 or 10×10 window may never be exposed.
        showAt(size.width(), size.height(), contentFor(reading), false);
        // Even at 0×0 the footer's bottom + 1 equals the height.
        EXPECT_EQ(view.footer()->geometry().bottom() + 1, size.height());
    }
    // Read at 2000×3000, the last size. "\r\n" becomes one "\n", while the tab and \x01 become
    // spaces, which gives "and tab bell".
    StyledLabel *verdict = labelWith(&view, QStringLiteral("line\nbreak\nand tab bell"));
    EXPECT_NE(verdict, nullptr) << "line breaks break, other controls are spaces";
    StyledLabel *main = labelWith(view.body(), QStringLiteral("claude-opus-4\n61 runs · 4h 12m"));
    ASSERT_NE(main, nullptr);
    EXPECT_GE(main->width(), 44) << "the main text keeps its 40 points";
}

}  // namespace
