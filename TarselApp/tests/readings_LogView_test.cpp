// The LOG in a real QApplication: filtering and sorting as tables of cases, columns
// dropped by width, the summary line, the token rule, what a row draws, the header's
// clickable words, and the selection rules (reported from the table, never from a
// reload or from outside; Escape deselects; double-click opens).
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "labels/Mono.hpp"
#include "readings/LogView.hpp"
#include "readings/StatusColor.hpp"
#include "readout/ReadoutColors.hpp"
#include "readings_fixtures.hpp"

using namespace tarsel;

namespace {

// At 1100 points every column fits (all show from 1036 up in `DropByWidth`). The callbacks are
// installed before `setReading`, so anything reported during loading would be recorded.
class Log : public testing::Test {
protected:
    void SetUp() override {
        Mono::registerBundled(QStringLiteral(TARSEL_BUNDLE "/Resources/Fonts"));
        view.resize(1100, 600);
        view.show();  // a hidden widget gets its resize events only when shown
        view.onSelect = [this](const std::optional<LogReading::Row> &row) {
            reported.push_back(row ? std::optional(row->id) : std::nullopt);
        };
        view.onOpen = [this](const LogReading::Row &row) { opened.push_back(row.id); };
        view.setReading(fixtures::log());
    }

    // Concatenates the shown rows' ids in display order; with the fixture's one-letter ids this
    // yields strings such as "ebcad".
    std::string ids() const {
        std::string out;
        for (int i = 0; i < view.shownCount(); ++i) out += view.shownRow(i)->id;
        return out;
    }
    // The rect of a row's first cell, in the table viewport's coordinates.
    QRect rowRect(int row) const { return view.table()->visualRect(view.table()->model()->index(row, 0)); }
    // Finds the header hit for a filter or sort and returns its centre in header coordinates. When
    // none matches, it records a non-fatal failure and returns (0,0).
    QPointF hitOf(const std::variant<LogFilter, LogSort> &action) const {
        for (const auto &hit : view.headerHits())
            if (hit.action == action) return hit.rect.center();
        ADD_FAILURE() << "no header hit";
        return {};
    }

    LogView view;
    std::vector<std::optional<std::string>> reported;
    std::vector<std::string> opened;
};

TEST_F(Log, FiltersKeepTheirRows) {
    // a completed, b running, c failed, d failed but stopped, e waiting; newest first.
    const struct {
        LogFilter filter;
        const char *ids;
        int count;
    } cases[] = {{LogFilter::all, "ebcad", 5},   {LogFilter::running, "b", 1}, {LogFilter::waiting, "e", 1},
                 {LogFilter::idle, "", 0},       {LogFilter::completed, "a", 1},
                 {LogFilter::failed, "c", 1},  // the stopped failure is not "failed"
                 {LogFilter::stopped, "d", 1}};
    for (const auto &c : cases) {
        view.setFilter(c.filter);
        EXPECT_EQ(ids(), c.ids) << rawWord(c.filter).toStdString();
        // `count` takes the filter it is asked about, whatever filter is active.
        EXPECT_EQ(view.count(c.filter), c.count);
        // The model holds only the shown rows.
        EXPECT_EQ(view.table()->model()->rowCount(), int(std::strlen(c.ids)));
    }
}

TEST_F(Log, SortsAreDescendingAndStable) {
    const struct {
        LogSort sort;
        const char *ids;
    } cases[] = {
        {LogSort::time, "ebcad"},      // b and c start together: the reading's order holds
        {LogSort::duration, "cadeb"},
        {LogSort::tokens, "acebd"},  // no tokens counts as 0, after b's 0 since it comes later
        {LogSort::tools, "cadbe"},      // b and e have none: 0, reading order
        {LogSort::waited, "becad"},
    };
    for (const auto &c : cases) {
        view.setSort(c.sort);
        EXPECT_EQ(ids(), c.ids) << int(c.sort);
    }
    // The sort and the filter survive a new reading.
    view.setFilter(LogFilter::failed);
    view.setSort(LogSort::duration);
    LogReading next = fixtures::log();
    next.rows[0].status = "failed";
    view.setReading(next);
    EXPECT_EQ(view.filter(), LogFilter::failed);
    EXPECT_EQ(view.sort(), LogSort::duration);
    EXPECT_EQ(ids(), "ca");
}

TEST(LogColumns, DropByWidth) {
    using C = LogColumn;
    const std::vector<C> all(allLogColumns.begin(), allLogColumns.end());
    const auto without = [&](std::initializer_list<C> gone) {
        std::vector<C> out;
        for (C c : all)
            if (std::find(gone.begin(), gone.end(), c) == gone.end()) out.push_back(c);
        return out;
    };
    const struct {
        double width;
        std::vector<C> shown;
        double run;
    } cases[] = {
        {1400, all, 180 + 364},
        {1036, all, 180},
        {1035, without({C::model}), 180 + 145},
        {890, without({C::model}), 180},
        {889, without({C::model, C::context}), 180 + 117},
        {772, without({C::model, C::context}), 180},
        {771, without({C::model, C::context, C::waited}), 180 + 83},
        {700, without({C::model, C::context, C::waited}), 180 + 12},
        {699, without({C::model, C::context, C::waited}), 180 + 63},  // margins shrink to 22
        {636, without({C::model, C::context, C::waited}), 180},
        {635, without({C::model, C::context, C::waited, C::tools}), 180 + 69},
        {300, without({C::model, C::context, C::waited, C::tools}), 180},  // RUN keeps its minimum
    };
    for (const auto &c : cases) {
        const LogLayout layout = logLayout(c.width);
        std::vector<C> shown;
        for (const auto &span : layout.columns) shown.push_back(span.column);
        EXPECT_EQ(shown, c.shown) << c.width;
        EXPECT_DOUBLE_EQ(layout.find(C::run)->width, c.run) << c.width;
        // The first column starts at the margin, and each later one starts 14 points after the
        // previous one ends.
        EXPECT_DOUBLE_EQ(layout.columns.front().x, layout.margin);
        for (std::size_t i = 1; i < layout.columns.size(); ++i)
            EXPECT_DOUBLE_EQ(layout.columns[i].x, layout.columns[i - 1].x + layout.columns[i - 1].width + 14);
    }
}

TEST_F(Log, TheHeaderFollowsTheDroppedColumns) {
    // 760 is below 772 and at least 636, so model, context and waited are gone and tools stays.
    // START carries the arrow of the default time sort.
    view.resize(760, 600);
    EXPECT_EQ(view.header()->find(QStringLiteral("MODEL")), nullptr);
    EXPECT_EQ(view.header()->find(QStringLiteral("WAITED")), nullptr);
    EXPECT_NE(view.header()->find(QStringLiteral("TOOLS")), nullptr);
    EXPECT_NE(view.header()->find(QStringLiteral("START \u2193")), nullptr);
    const auto drawn = view.rowView()->drawing(*view.shownRow(0), view.layout(), false, {});
    EXPECT_FALSE(drawn.cells.count(LogColumn::model));
    EXPECT_TRUE(drawn.cells.count(LogColumn::tokens));
}

TEST_F(Log, SummaryLine) {
    // The line totals only the shown rows. In the completed-only line the "blocked on you" part is
    // absent, and with the idle filter the totals read zero.
    EXPECT_EQ(view.summaryText(), QStringLiteral("5 runs shown · 251M tok · 15m of run time · 55 tool calls · "
                                                 "2m blocked on you · token rule: log 10k\u2013100M"));
    view.setFilter(LogFilter::completed);
    EXPECT_EQ(view.summaryText(),
              QStringLiteral("1 run shown · 250M tok · 2m of run time · 12 tool calls · token rule: log 10k\u2013100M"));
    // The summary is found as a header piece by its full text, and its tooltip explains the token
    // rule.
    const Piece *line = view.header()->find(view.summaryText());
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->toolTip.startsWith(QStringLiteral("Billed token volume.")));
    EXPECT_TRUE(line->toolTip.endsWith(QStringLiteral("which is not zero.")));
    view.setFilter(LogFilter::idle);
    EXPECT_TRUE(view.summaryText().startsWith(QStringLiteral("0 runs shown · 0 tok · 0m of run time · 0 tool calls · token")));
}

TEST(LogTokenRule, FixedLogScale) {
    const double nan = std::nan("");
    const struct {
        double tokens;
        double fill;  // < 0: no fill
        bool stop;
    } cases[] = {{0, -1, false},   {-5, -1, false},  {nan, -1, false},          {5'000, 2, false},
                 {10'000, 2, false}, {1e6, 40, false}, {100e6, 80, false},       {250e6, 80, true},
                 {std::numeric_limits<double>::infinity(), 80, true}};
    for (const auto &c : cases) {
        // The track sits at (10,24), 80 wide and 1 tall. The fill is logarithmic from 10k to 100M
        // over four decades: 1e6 is two decades in, so 80 × 2/4 gives 40. Below 10k it stays at a
        // 2-point minimum. Zero, negatives and NaN get no fill. At or beyond 100M it holds at 80.
        // Only above it (250M, infinity) is the 1×5 end stop added at x 89 and y 22.
        const TokenRule rule = TokenRule::at(10, 24, 80, c.tokens);
        EXPECT_EQ(rule.track, QRectF(10, 24, 80, 1));
        EXPECT_EQ(rule.fill.has_value(), c.fill >= 0) << c.tokens;
        if (rule.fill) {
            EXPECT_NEAR(rule.fill->width(), c.fill, 1e-9) << c.tokens;
        }
        EXPECT_EQ(rule.endStop.has_value(), c.stop) << c.tokens;
        if (rule.endStop) {
            EXPECT_EQ(*rule.endStop, QRectF(89, 22, 1, 5));
        }
    }
}

TEST_F(Log, WhatARowDraws) {
    // Returns a row's runs for one column, or an empty list when the id is not shown.
    const auto cell = [&](const std::string &id, LogColumn column, bool selected = false) {
        for (int i = 0; i < view.shownCount(); ++i)
            if (view.shownRow(i)->id == id)
                return view.rowView()->drawing(*view.shownRow(i), view.layout(), selected, {}).cells[column];
        return QList<TextRun>{};
    };
    const auto text = [](const QList<TextRun> &runs) {
        QString out;
        for (const auto &r : runs) out += r.text;
        return out;
    };
    // A stopped failure reads STOPPED but takes the failed colour.
    EXPECT_EQ(text(cell("d", LogColumn::status)), QStringLiteral("STOPPED"));
    EXPECT_EQ(cell("d", LogColumn::status)[0].color, statusColor("failed"));
    EXPECT_EQ(text(cell("c", LogColumn::status)), QStringLiteral("FAILED"));
    // The running row's run text gets a dash prefix and the dimmer 0.6 ink. Its missing context is
    // a dash, and its duration reads approximate.
    EXPECT_EQ(text(cell("b", LogColumn::run)), QStringLiteral("\u2014 run the tests"));
    EXPECT_EQ(cell("b", LogColumn::run)[0].color, ReadoutColors::ink(0.6));
    EXPECT_EQ(text(cell("b", LogColumn::context)), QStringLiteral("\u2014"));
    EXPECT_EQ(text(cell("b", LogColumn::duration)), QStringLiteral("~30s"));
    EXPECT_EQ(text(cell("b", LogColumn::waited)), QStringLiteral("1m"));
    EXPECT_EQ(cell("b", LogColumn::waited)[0].color, statusColor("waiting"));
    EXPECT_EQ(text(cell("a", LogColumn::waited)), QStringLiteral("\u2014"));
    EXPECT_EQ(text(cell("a", LogColumn::tokens)), QStringLiteral("250M"));
    // Run text ink is 0.82, and 0.96 when the row is selected.
    EXPECT_EQ(cell("a", LogColumn::run)[0].color, ReadoutColors::ink(0.82));
    EXPECT_EQ(cell("a", LogColumn::run, true)[0].color, ReadoutColors::ink(0.96));
    EXPECT_EQ(text(cell("d", LogColumn::tools)), QStringLiteral("3"));
    EXPECT_EQ(text(cell("e", LogColumn::tools)), QStringLiteral("\u2014"));

    // No tokens at all: a dash and no rule; zero: an empty track; 250M: full with the stop.
    const auto rule = [&](const std::string &id) {
        for (int i = 0; i < view.shownCount(); ++i)
            if (view.shownRow(i)->id == id)
                return view.rowView()->drawing(*view.shownRow(i), view.layout(), false, {}).rule;
        return std::optional<TokenRule>{};
    };
    // Row d has no tokens: a dash and no rule. Row b has zero tokens: an empty track with no fill.
    // Row a's 250M gets the end stop.
    EXPECT_EQ(text(cell("d", LogColumn::tokens)), QStringLiteral("\u2014"));
    EXPECT_FALSE(rule("d"));
    ASSERT_TRUE(rule("b"));
    EXPECT_FALSE(rule("b")->fill);
    ASSERT_TRUE(rule("a") && rule("a")->endStop);
    EXPECT_EQ(rule("a")->track.width(), 76);
    // The rule's track starts at the tokens column, 76 wide at this width.
    EXPECT_EQ(rule("a")->track.left(), view.layout().find(LogColumn::tokens)->x);

    // Texts from the reading pass the filter.
    const auto filtered = view.rowView()->drawing(*view.shownRow(0), view.layout(), false, [](const QString &t) {
        return QString(t).replace(QStringLiteral("schema"), QStringLiteral("*"));
    });
    EXPECT_EQ(filtered.cells.at(LogColumn::run)[0].text, QStringLiteral("ask about the *"));
}

TEST_F(Log, HeaderWordsFilterAndSort) {
    // Filters with rows show their count; an empty one, such as IDLE, shows the word alone.
    EXPECT_NE(view.header()->find(QStringLiteral("FAILED 1")), nullptr);
    EXPECT_NE(view.header()->find(QStringLiteral("IDLE")), nullptr);  // no count for an empty filter
    // `headerClicked` takes a point in header coordinates.
    view.headerClicked(hitOf(LogFilter::failed));
    EXPECT_EQ(view.filter(), LogFilter::failed);
    // The active filter word is drawn in 0.94 ink, the others in 0.7.
    EXPECT_EQ(view.header()->find(QStringLiteral("FAILED 1"))->runs[0].color, ReadoutColors::ink(0.94));
    EXPECT_EQ(view.header()->find(QStringLiteral("ALL 5"))->runs[0].color, ReadoutColors::ink(0.7));

    view.headerClicked(hitOf(LogSort::duration));
    EXPECT_EQ(view.sort(), LogSort::duration);
    // The sort arrow moves from START to DUR.
    EXPECT_NE(view.header()->find(QStringLiteral("DUR \u2193")), nullptr);
    EXPECT_NE(view.header()->find(QStringLiteral("START")), nullptr);

    // Through a real click on the header widget.
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // A real click at the same header coordinates switches back to all. Header clicks never report
    // a selection.
    QTest::mouseClick(view.header(), Qt::LeftButton, {}, hitOf(LogFilter::all).toPoint());
    EXPECT_EQ(view.filter(), LogFilter::all);
    EXPECT_EQ(view.shownCount(), 5);
    EXPECT_TRUE(reported.empty());
}

TEST_F(Log, SelectionIsReportedOnlyFromTheTable) {
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Row 2 under the time sort "ebcad" is c.
    QTest::mouseClick(view.table()->viewport(), Qt::LeftButton, {}, rowRect(2).center());  // c
    EXPECT_EQ(reported, std::vector<std::optional<std::string>>{"c"});
    EXPECT_EQ(view.selectedID(), "c");

    // A filter that hides it deselects quietly; the selection returns with the row.
    view.setFilter(LogFilter::running);
    EXPECT_TRUE(view.table()->selectionModel()->selectedRows().isEmpty());
    view.setFilter(LogFilter::all);
    ASSERT_EQ(view.table()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(view.table()->selectionModel()->selectedRows()[0].row(), 2);
    // So does a new reading that still has it, wherever it now sorts.
    LogReading next = fixtures::log();
    // rows[2] is c. A later start moves it to the top, the selection follows it to row 0, and the
    // reload reports nothing.
    next.rows[2].startedAt = 1800000000000;
    view.setReading(next);
    EXPECT_EQ(view.table()->selectionModel()->selectedRows()[0].row(), 0);
    EXPECT_EQ(reported.size(), 1u);

    // From outside: selected, never reported; an unknown id deselects.
    view.selectRun("e");
    EXPECT_EQ(view.selectedID(), "e");
    EXPECT_EQ(view.shownRow(view.table()->selectionModel()->selectedRows()[0].row())->id, "e");
    view.selectRun("nope");
    EXPECT_TRUE(view.table()->selectionModel()->selectedRows().isEmpty());
    EXPECT_EQ(reported.size(), 1u);

    // Escape in the table deselects and says so.
    view.selectRun("a");
    view.table()->setFocus();
    // Escape clears the selection and reports nullopt.
    QTest::keyClick(view.table(), Qt::Key_Escape);
    EXPECT_TRUE(view.table()->selectionModel()->selectedRows().isEmpty());
    EXPECT_EQ(reported.back(), std::nullopt);
    EXPECT_EQ(view.selectedID(), std::nullopt);

    // A real double-click starts with a press and release; QTest's sends only the second half.
    QTest::mouseClick(view.table()->viewport(), Qt::LeftButton, {}, rowRect(1).center());
    QTest::mouseDClick(view.table()->viewport(), Qt::LeftButton, {}, rowRect(1).center());
    EXPECT_EQ(opened, std::vector<std::string>{view.shownRow(1)->id});
}

TEST_F(Log, PlaceholderAndAbsurdRows) {
    // A view with no reading shows the placeholder at (46,8) and has no header hits and no rows.
    LogView empty;
    empty.resize(900, 400);
    empty.show();
    empty.setPlaceholder(QStringLiteral("Reading the log…"));
    const Piece *text = empty.header()->find(QStringLiteral("Reading the log…"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->rect.topLeft(), QPointF(46, 8));
    EXPECT_TRUE(empty.headerHits().empty());
    EXPECT_EQ(empty.shownCount(), 0);

    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    LogReading bad = fixtures::log();
    // NaN, infinite and 1e300 values, a 100000-character label with a newline and markup, and a
    // negative depth go through every sort.
    bad.rows[0].startedAt = nan;
    bad.rows[1].durationMs = inf;
    bad.rows[2].tokens = -inf;
    bad.rows[3].waitedMs = nan;
    bad.rows[4].startedAt = 1e300;
    bad.rows[4].label = std::string(100'000, 'y') + "\n<b>";
    bad.rows[4].depth = -7;
    // Appends ten copies of each of the five rows, giving 55.
    for (int i = 0; i < 50; ++i) bad.rows.push_back(bad.rows[std::size_t(i % 5)]);
    view.setReading(bad);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    for (LogSort sort : {LogSort::time, LogSort::duration, LogSort::tokens, LogSort::tools, LogSort::waited}) {
        view.setSort(sort);
        EXPECT_EQ(view.shownCount(), 55);
        // Each sort must keep all 55 rows and still paint.
        EXPECT_FALSE(view.grab().isNull());
    }
    view.setSort(LogSort::time);
    // Rows with an unknown start sort last. Row 54 is one of the eleven copies of a with a NaN
    // start.
    EXPECT_EQ(view.shownRow(54)->id, "a");  // an unknown start sorts last
}

}  // namespace

namespace {

// Cycles through the fixture's five rows to build `rows` runs with ids run-0 upward, 97 seconds
// apart. Durations are (i × 7919) mod one hour, and models and contexts rotate. Only rows whose
// base row had tokens get a value, 10^(3 + (i × 37 mod 60)/10): for i = 1 that is 10^6.7, about
// 5M. Every fourth label is longer.
LogReading busyLog(int rows) {
    LogReading reading = fixtures::log();
    const LogReading base = reading;
    reading.rows.clear();
    const char *models[] = {"claude-opus-4", "gpt-5-codex", "claude-sonnet-4"};
    const char *contexts[] = {"tarsel", "notes", "infra"};
    for (int i = 0; i < rows; ++i) {
        LogReading::Row row = base.rows[std::size_t(i % 5)];
        row.id = "run-" + std::to_string(i);
        row.startedAt = 1700000000000 + double(i) * 97'000;
        row.durationMs = double((i * 7919) % 3'600'000);
        row.model = models[i % 3];
        row.context = contexts[(i / 3) % 3];
        if (row.tokens) row.tokens = std::pow(10.0, 3 + (i * 37 % 60) / 10.0);
        row.label = "run " + std::to_string(i) + (i % 4 == 0 ? " · a longer description of what it did" : "");
        reading.rows.push_back(row);
    }
    return reading;
}

TEST(LogPicture, DrawsTheRunsOnTheDarkWindow) {
    Mono::registerBundled(QStringLiteral(TARSEL_BUNDLE "/Resources/Fonts"));
    for (int width : {1100, 760}) {
        QWidget window;
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, fixtures::windowBackground);
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        window.resize(width, 700);
        // The view is parented to the window, which deletes it, and fills it so the dark palette
        // shows behind it.
        auto *view = new LogView(&window);
        view->setGeometry(window.rect());
        view->setReading(busyLog(60));
        // Selects a run near the end, so the selected colour is in the picture too.
        view->selectRun("run-57");
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        const QImage shown = window.grab().toImage();
        // Keeps the grabbed picture under a name that includes the width.
        fixtures::keepPicture(shown, QStringLiteral("log-%1.png").arg(width));
        // The filter words must leave ink in their strip, and the rows must leave ink across a
        // 300-point band. The top 52 points must stay blank.
        EXPECT_GT(fixtures::inkedPixels(shown, QRect(46, 60, 400, 14)), 100) << width;  // filter words
        EXPECT_GT(fixtures::inkedPixels(shown, QRect(0, 140, width, 300)), 2000) << width;  // rows
        EXPECT_EQ(fixtures::inkedPixels(shown, QRect(0, 0, width, 52)), 0) << width;
    }
}

}  // namespace
