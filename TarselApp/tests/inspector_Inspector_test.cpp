// The inspector in a real QApplication: its three contents (a selection, the sources,
// a reading), the blocks and chips each gives, privacy, the builders the controller
// makes contents with, the chip look-up of "--press", and the reveal over D-Bus.
#include <gtest/gtest.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "inspector/FileManagerReveal.hpp"
#include "inspector/InspectorController.hpp"
#include "inspector_samples.hpp"
#include "readout/ReadoutColors.hpp"

using namespace tarsel;
using namespace tarsel::samples;

namespace {

// Builds an Inspection::Row in the aggregate's own order (key, value, tone, note). The tone and
// note default to empty. In the tests a tone such as "failed" picks a status colour, and a note
// ends up in the value's tooltip.
Inspection::Row row(std::string key, std::string value, std::optional<std::string> tone = std::nullopt,
                    std::optional<std::string> note = std::nullopt) {
    return {std::move(key), std::move(value), std::move(tone), std::move(note)};
}

// One fixed failed-run selection shared by several tests. It has two groups: the field group holds
// PROJECT and STATE, and the metadata group holds SESSION with a note. values() therefore finds
// exactly three value labels, in that order. The reveal is passed through untouched, so callers
// can choose an existing folder, a missing path or none.
InspectorContent::Selection failedRun(std::optional<std::string> reveal) {
    InspectorContent::Selection s;
    // Eyebrow, title and state are expected as the first three texts of the document, in this
    // order.
    s.eyebrow = "SELECTED · RUN";
    s.title = "FIX FLAKY LOGIN TEST";
    s.state = "FAILED · 14:02:11";
    s.status = "failed";
    // Each group is {title, metadata flag, rows}. Only the metadata group is flagged, and its
    // untoned value is expected at the dimmer ink.
    s.groups = {{"SHAPES FIELD", false, {row("PROJECT", "WEBSHOP"), row("STATE", "FAILED", "failed")}},
                {"METADATA — DOES NOT SHAPE FIELD", true,
                 {row("SESSION", "/home/ada/sessions/5f1c2a9e.jsonl", std::nullopt, "the session log")}}};
    // The failure text is expected as the document's last text, after every group.
    s.failure = "npm test <login.spec.ts> exited with status 1";
    s.reveal = std::move(reveal);
    return s;
}

// Builds a SourceEntry in aggregate order: id, presence, origin, error, failure count, and a last
// field always left empty. The failure count defaults to 0, which drops the "rounds in a row"
// note.
SourceEntry source(std::string id, std::string presence, std::optional<std::string> origin = std::nullopt,
                   std::optional<std::string> error = std::nullopt, std::int64_t failures = 0) {
    return {std::move(id), std::move(presence), std::move(origin), std::move(error), failures, std::nullopt};
}

// Shows the controller at 300×700, so chip geometry can be checked against fixed edges. The
// callbacks only record reveals, log clicks and FIELD clicks, so nothing outside the test is
// touched.
class InspectorTest : public testing::Test {
protected:
    void SetUp() override {
        useBundledFonts();
        inspector.onReveal = [this](const QString &path) { revealed << path; };
        inspector.onShowLog = [this] { ++logs; };
        inspector.onShowInField = [this] { ++fields; };
        inspector.resize(300, 700);
        inspector.show();
        // Chip positions and visibility depend on the window being shown and exposed. A failing
        // assert here stops the test before its body runs.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&inspector));
    }

    // The texts in document order; tests index into it by position (mid, last).
    QStringList documentTexts() { return textsIn(inspector.document()); }
    // Tests index this list as if it follows the rows' order. Key labels are not
    // InspectorValueLabels and so are not counted.
    QList<InspectorValueLabel *> values() { return inspector.document()->findChildren<InspectorValueLabel *>(); }

    InspectorController inspector;
    // An existing folder that serves as a path that can be revealed. It is removed when the
    // fixture goes.
    QTemporaryDir dir;
    QStringList revealed;
    // Click counters for the Show Log and Show in FIELD chips.
    int logs = 0, fields = 0;
};

TEST_F(InspectorTest, ASelectionShowsItsHeaderGroupsAndFailureAndRevealsAnExistingPath) {
    // Allows the Show in FIELD chip, which a selection then shows above the main chip.
    inspector.setShowInField(true);
    inspector.showContent(failedRun(dir.path().toStdString()));

    // A selection is drawn by the document, so the reading view stays hidden.
    EXPECT_FALSE(inspector.reading()->isVisible());
    EXPECT_EQ(documentTexts().mid(0, 3), (QStringList{"SELECTED · RUN", "FIX FLAKY LOGIN TEST", "FAILED · 14:02:11"}));
    EXPECT_TRUE(documentTexts().contains("METADATA — DOES NOT SHAPE FIELD"));
    EXPECT_EQ(documentTexts().last(), QStringLiteral("npm test <login.spec.ts> exited with status 1"));
    // Three values: PROJECT (shapes field, no tone), STATE (tone "failed") and SESSION (metadata,
    // no tone).
    ASSERT_EQ(values().size(), 3);
    EXPECT_EQ(values()[1]->value(), QStringLiteral("FAILED"));
    EXPECT_EQ(values()[1]->palette().color(QPalette::WindowText), QColor(226, 124, 108)) << "the tone's status colour";
    // Only alpha is compared. An untoned field value uses ink 0.82, while an untoned metadata
    // value below uses 0.66.
    EXPECT_EQ(values()[0]->palette().color(QPalette::WindowText).alphaF(), ReadoutColors::ink(0.82).alphaF());
    EXPECT_EQ(values()[2]->palette().color(QPalette::WindowText).alphaF(), ReadoutColors::ink(0.66).alphaF())
        << "a metadata value without a tone";

    // The main chip reveals; "Show in FIELD" sits 8 points above it, both 20 above the bottom.
    Chip *main = inspector.button();
    Chip *field = inspector.fieldButton();
    ASSERT_TRUE(main && field);
    EXPECT_EQ(main->title(), QStringLiteral("Show Source in File Manager"));
    EXPECT_TRUE(main->isVisible());
    // geometry().bottom() is the last pixel row, so +1 gives the lower edge. 700 - 20 = 680 puts
    // the chip 20 points above the window's bottom.
    EXPECT_EQ(main->geometry().bottom() + 1, 700 - 20);
    // The field chip's lower edge sits 8 above the main chip's top edge.
    EXPECT_EQ(field->geometry().bottom() + 1, main->y() - 8);
    EXPECT_EQ(main->x(), 22);
    // The main chip hands dir.path() to onReveal and the field chip bumps the counter. Neither one
    // touches the log.
    QTest::mouseClick(main, Qt::LeftButton);
    QTest::mouseClick(field, Qt::LeftButton);
    EXPECT_EQ(revealed, QStringList{dir.path()});
    EXPECT_EQ(fields, 1);
    EXPECT_EQ(logs, 0);
}

TEST_F(InspectorTest, NoRevealChipForAPathThatIsGoneOrInPrivacyMode) {
    inspector.setShowInField(true);
    // "gone" is never created, so the path does not exist. revealPath() is then false and the main
    // chip stays hidden.
    inspector.showContent(failedRun(dir.filePath("gone").toStdString()));
    EXPECT_FALSE(inspector.revealPath());
    EXPECT_FALSE(inspector.button()->isVisible());
    // With the main chip hidden, the field chip drops into its place at the 680 edge.
    EXPECT_EQ(inspector.fieldButton()->geometry().bottom() + 1, 700 - 20) << "Show in FIELD takes the bottom place";

    inspector.showContent(failedRun(dir.path().toStdString()));
    ASSERT_TRUE(inspector.button()->isVisible());
    // Privacy hides the reveal chip even for a path that exists. It also renders the rows again
    // through the filter it is given, here turning WEBSHOP into PROJECT 1.
    inspector.setPrivacy(true, [](const QString &text) { return QString(text).replace("WEBSHOP", "PROJECT 1"); });
    EXPECT_FALSE(inspector.revealPath());
    EXPECT_FALSE(inspector.button()->isVisible());
    // values()[0] is the PROJECT row of failedRun.
    EXPECT_EQ(values()[0]->value(), QStringLiteral("PROJECT 1")) << "rendered again through the new filter";
}

// One sources case. An empty entries list means no list has arrived yet. The last flag says
// whether a SOURCES group should appear below the title.
struct SourcesCase {
    const char *name;
    std::optional<std::vector<SourceEntry>> entries;
    QString title;
    bool sourcesGroup;
};

TEST_F(InspectorTest, TheSourcesCountFailingSourcesAndShowTheLogChip) {
    // One of the four is failed, so three of four are not. That gives the title "3 / 4 SOURCES".
    // Two entries without a failure give just "2 SOURCES".
    const std::vector<SourceEntry> four = {source("claude", "observing", "~/.claude"),
                                           source("codex", "failed", std::nullopt, "denied", 2),
                                           source("gemini", "installed-no-data"), source("aider", "absent")};
    const SourcesCase cases[] = {
        {"no list yet", std::nullopt, "SOURCES", false},
        {"one of four failing", four, "3 / 4 SOURCES", true},
        {"none failing", std::vector<SourceEntry>{four[0], four[2]}, "2 SOURCES", true},
    };
    inspector.setShowInField(true);
    for (const SourcesCase &c : cases) {
        SCOPED_TRACE(c.name);
        InspectorContent::Sources sources;
        sources.entries = c.entries;
        // Empty facts give the single "none — synthetic feed" row, so the CORE group is present in
        // every case.
        sources.core = coreRows({});
        inspector.showContent(sources);
        const QStringList texts = documentTexts();
        EXPECT_EQ(texts.mid(0, 2), (QStringList{"Tarsel · OBSERVATION", c.title}));
        // mid(2) skips head and title. Without it, the no-list case would match its own "SOURCES"
        // title.
        EXPECT_EQ(texts.mid(2).contains("SOURCES"), c.sourcesGroup) << "the group, below the title";
        EXPECT_TRUE(texts.contains("CORE — DOES NOT SHAPE FIELD"));
        EXPECT_EQ(inspector.button()->title(), QStringLiteral("Show Log"));
        EXPECT_TRUE(inspector.button()->isVisible());
        // Hidden here even though setShowInField(true) was called above.
        EXPECT_FALSE(inspector.fieldButton()->isVisible()) << "never for the sources";
    }
    // After the loop the main chip is still Show Log. Clicking it counts a log click and reveals
    // nothing.
    QTest::mouseClick(inspector.button(), Qt::LeftButton);
    EXPECT_EQ(logs, 1);
    EXPECT_TRUE(revealed.isEmpty());
}

TEST_F(InspectorTest, TheSourcesStateColoursFailingSpansAndADetailFollowsATroubledFeed) {
    InspectorContent::Sources sources;
    FeedReading reading;
    // A source-error state with a failed span, which is the case where the detail is shown.
    reading.state = FeedState::sourceError;
    reading.spans = {{"FIELD — LIVE · ", false}, {"CODEX FAILING", true}};
    reading.detail = "codex: permission denied.";
    sources.reading = reading;
    inspector.showContent(sources);
    // The state label's text is the spans joined in order.
    StyledLabel *state = labelWith(inspector.document(), QStringLiteral("FIELD — LIVE · CODEX FAILING"));
    ASSERT_NE(state, nullptr);
    const StyledParagraph paragraph = state->styledText().first();
    // One run per span. The failed span gets the same status colour as a "failed" tone.
    ASSERT_EQ(paragraph.runs.size(), 2);
    EXPECT_EQ(paragraph.runs[1].color, QColor(226, 124, 108));
    EXPECT_TRUE(documentTexts().contains("codex: permission denied."));

    reading.state = FeedState::live;
    sources.reading = reading;
    inspector.showContent(sources);
    // The same reading in the live state drops the detail line.
    EXPECT_FALSE(documentTexts().contains("codex: permission denied.")) << "no detail while live";
}

TEST_F(InspectorTest, AReadingIsDrawnByTheReadingViewWithoutTheChips) {
    inspector.setShowInField(true);
    // A selection is shown first so the chips are visible. Switching to a reading must then hide
    // them.
    inspector.showContent(failedRun(dir.path().toStdString()));
    // Taking the request from byModel() means the byModel() reading passed later answers it and is
    // kept.
    const ReadingRequest asked = byModel().request;
    inspector.showContent(readingContent(std::nullopt, asked, std::nullopt));
    EXPECT_TRUE(inspector.reading()->isVisible());
    EXPECT_FALSE(inspector.document()->isVisible());
    EXPECT_FALSE(inspector.button()->isVisible());
    EXPECT_FALSE(inspector.fieldButton()->isVisible());
    // The reading view fills the whole controller.
    EXPECT_EQ(inspector.reading()->geometry(), inspector.rect());
    // findChip only sees visible chips, and the field chip is hidden.
    EXPECT_EQ(findChip(&inspector, "show in field"), nullptr);

    const int renders = inspector.reading()->renderCount();
    inspector.showContent(readingContent(std::nullopt, asked, std::nullopt));
    // Content equal to what is already shown does not render again.
    EXPECT_EQ(inspector.reading()->renderCount(), renders) << "the same content twice";
    inspector.showContent(readingContent(std::nullopt, asked, byModel()));
    EXPECT_EQ(inspector.reading()->renderCount(), renders + 1) << "a new reading";
    // The copy chip is looked up case-insensitively among the chips now on screen.
    Chip *copy = findChip(&inspector, "COPY AS TEXT");
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->isEnabled());
}

TEST_F(InspectorTest, TheSameContentTwiceChangesNothing) {
    inspector.showContent(failedRun(std::nullopt));
    // Label pointers are compared, so the same pointers prove no label was rebuilt.
    const QList<StyledLabel *> before = labelsIn(inspector.document());
    inspector.showContent(failedRun(std::nullopt));
    EXPECT_EQ(labelsIn(inspector.document()), before);
}

TEST_F(InspectorTest, ContentTallerThanTheViewIsCutOffAndRelaidOnResize) {
    InspectorContent::Selection tall = failedRun(std::nullopt);
    // 80 extra rows are far taller than the 700-point window.
    for (int i = 0; i < 80; ++i) tall.groups[0].rows.push_back(row("ROW " + std::to_string(i), "value"));
    inspector.showContent(tall);
    // The document keeps the controller's rect. The overflow is cut off rather than growing it.
    EXPECT_EQ(inspector.document()->geometry(), inspector.rect());
    EXPECT_GT(labelsIn(inspector.document()).last()->y(), inspector.height());

    inspector.resize(320, 500);
    // Lets the resize reach the layout before measuring.
    QApplication::processEvents();
    EXPECT_EQ(inspector.document()->geometry(), inspector.rect());
    // The value column takes the width less 134: 320 - 134 = 186.
    EXPECT_EQ(values().first()->width(), 320 - 134);
}

TEST_F(InspectorTest, ValuesAndNotesAreShownAsPlainTextAndCutInTheMiddle) {
    InspectorContent::Selection s = failedRun(std::nullopt);
    const std::string longPath = "/home/ada/projects/" + std::string(200, 'a') + "/end.jsonl";
    // Markup in key, value and note, to check that none of it is interpreted.
    s.groups = {{"G", false, {row("<i>KEY</i>", "<b>bold</b>", std::nullopt, "<script>x</script>"), row("PATH", longPath)}}};
    inspector.showContent(s);
    ASSERT_EQ(values().size(), 2);
    // PlainText shows "<b>bold</b>" literally instead of as bold.
    EXPECT_EQ(values()[0]->textFormat(), Qt::PlainText);
    EXPECT_EQ(values()[0]->text(), QStringLiteral("<b>bold</b>"));
    // The tooltip holds the note HTML-escaped, so "<script>" appears as "&lt;script&gt;".
    EXPECT_TRUE(values()[0]->toolTip().contains("&lt;script&gt;")) << values()[0]->toolTip().toStdString();
    EXPECT_NE(labelWith(inspector.document(), QStringLiteral("<i>KEY</i>")), nullptr);

    InspectorValueLabel *path = values()[1];
    // The long path is cut in the middle: the shown text keeps its start and its file name, while
    // value() still returns it whole.
    EXPECT_TRUE(path->cut());
    EXPECT_TRUE(path->text().startsWith("/home/ada/"));
    EXPECT_TRUE(path->text().endsWith("end.jsonl"));
    EXPECT_EQ(path->value(), QString::fromStdString(longPath));
}

// ---- builders

TEST(InspectorBuilders, TheSelectionEyebrowFollowsTheNoteThenTheKindThenTheStatus) {
    const Annotations annotations;
    EntityNote mass, coupling;
    mass.kind = EntityNote::Kind::mass;
    coupling.kind = EntityNote::Kind::coupling;
    struct Case {
        std::string kind;
        std::optional<std::string> status;
        std::optional<EntityNote> note;
        std::string eyebrow;
    };
    // The note's kind decides first: mass gives MACHINE and coupling gives TRANSFER. Without a
    // note, a stratum is a RUN. A disturbance that is running or waiting is a PROCESS; one that
    // failed or has no status is a RUN.
    const Case cases[] = {
        {"disturbance", "running", mass, "SELECTED · MACHINE"},
        {"stratum", "running", coupling, "SELECTED · TRANSFER"},
        {"stratum", "running", std::nullopt, "SELECTED · RUN"},
        {"disturbance", "running", std::nullopt, "SELECTED · PROCESS"},
        {"disturbance", "waiting", std::nullopt, "SELECTED · PROCESS"},
        {"disturbance", "failed", std::nullopt, "SELECTED · RUN"},
        {"disturbance", std::nullopt, std::nullopt, "SELECTED · RUN"},
    };
    // The case's kind and status are streamed so a failure says which row broke.
    for (const Case &c : cases)
        EXPECT_EQ(selectionContent(c.kind, "x", c.status, c.note, annotations, true).eyebrow, c.eyebrow)
            << c.kind << " " << c.status.value_or("-");
}

TEST(InspectorBuilders, ASelectedRunGetsItsRowsTitleAndStateAndTheSyntheticSourceWithoutACore) {
    EntityNote note;
    note.kind = EntityNote::Kind::run;
    note.project = "webshop";
    note.agent = "AGENT 2";
    note.task = "fix login";
    note.duration = "3M";
    // statusSince is milliseconds since the epoch. A QDateTime built in local time is expected
    // back as the SINCE value 09:05:07.
    const QDateTime since(QDate(2025, 6, 14), QTime(9, 5, 7));
    note.statusSince = double(since.toMSecsSinceEpoch());
    // With false as the last argument, the metadata group is the synthetic source row shown below.
    const InspectorContent::Selection s = selectionContent("disturbance", "x", "running", note, Annotations(), false);
    EXPECT_EQ(s.title, "FIX LOGIN");
    EXPECT_EQ(s.state, "RUNNING");
    EXPECT_EQ(s.status, "running");
    ASSERT_EQ(s.groups.size(), 2u);
    EXPECT_EQ(s.groups[0].title, "SHAPES FIELD");
    EXPECT_FALSE(s.groups[0].metadata);
    // Project and task come out upper-cased. The STATE row carries the status as its tone.
    EXPECT_EQ(s.groups[0].rows, (std::vector<Inspection::Row>{row("PROJECT", "WEBSHOP"), row("AGENT", "AGENT 2"),
                                                              row("STATE", "RUNNING", "running"),
                                                              row("ELAPSED", "3M"), row("SINCE", "09:05:07")}));
    EXPECT_EQ(s.groups[1], (Inspection::Group{"METADATA — DOES NOT SHAPE FIELD", true,
                                              {row("SOURCE", "synthetic — no core", "absent",
                                                   "A deterministic landscape: there is no Core to ask.")}}));
    EXPECT_FALSE(s.failure);
    EXPECT_FALSE(s.reveal);

    // Without a note and a status: the selection's own title, no rows, no group.
    const InspectorContent::Selection bare = selectionContent("stratum", "run 7", std::nullopt, std::nullopt, Annotations(), true);
    EXPECT_EQ(bare.title, "RUN 7");
    EXPECT_EQ(bare.state, "");
    EXPECT_TRUE(bare.groups.empty());
}

TEST(InspectorBuilders, CoreRowsSayWhoRunsTheCoreAndHidePathsInPrivacy) {
    // Facts with no health give a single CORE row with the "absent" tone.
    EXPECT_EQ(coreRows({}), (std::vector<Inspection::Row>{row("CORE", "none — synthetic feed", "absent")}));

    CoreFacts facts;
    facts.supervised = true;
    CoreHealth health;
    health.pid = 4242;
    health.version = "0.9.0";
    health.store = "/home/ada/.tarsel/events.db";
    facts.health = health;
    // launchedPid equal to health.pid makes the process read "this app's". Further down, pid 1
    // against 4242 reads "attached".
    facts.launchedPid = 4242;
    facts.logPath = "/home/ada/.local/state/tarsel/core.log";
    facts.home = "/home/ada";
    // Paths under home are shown with "~", and the full path is kept as the note.
    EXPECT_EQ(coreRows(facts), (std::vector<Inspection::Row>{
                                   row("VERSION", "0.9.0"), row("PROCESS", "pid 4242 · this app's"),
                                   row("STORE", "~/.tarsel/events.db", std::nullopt, "/home/ada/.tarsel/events.db"),
                                   row("LOG", "~/.local/state/tarsel/core.log", std::nullopt,
                                       "/home/ada/.local/state/tarsel/core.log")}));

    facts.launchedPid = 1;
    // Privacy replaces the store and log paths with generic words and drops their notes.
    facts.privacy = true;
    EXPECT_EQ(coreRows(facts), (std::vector<Inspection::Row>{row("VERSION", "0.9.0"), row("PROCESS", "pid 4242 · attached"),
                                                             row("STORE", "LOCAL STORE"), row("LOG", "LOCAL LOG")}));
    // "/home/adam" only shares the prefix string with "/home/ada", so it is left as it is.
    EXPECT_EQ(abbreviatedHome("/home/adam/x", "/home/ada"), "/home/adam/x") << "only a whole folder is abbreviated";
}

TEST(InspectorBuilders, SourceRowsNameThePresenceAndExplainIt) {
    struct Case {
        SourceEntry entry;
        Inspection::Row expected;
    };
    // A failure count above 0 puts "N rounds in a row" in the note. With a count of 0 the origin
    // is used instead, and with no error there is no note. Presences map to OBSERVING (untoned),
    // NO DATA and ABSENT (tone "absent"), and their notes are built from the origin when there is
    // one.
    const Case cases[] = {
        {source("codex", "failed", std::nullopt, "denied", 2), row("FAILING", "codex", "failed", "denied · 2 rounds in a row")},
        {source("codex", "failed", "~/.codex", "denied", 0), row("FAILING", "codex", "failed", "denied · ~/.codex")},
        {source("codex", "failed"), row("FAILING", "codex", "failed")},
        {source("claude", "observing", "~/.claude"), row("OBSERVING", "claude", std::nullopt, "~/.claude")},
        {source("gemini", "installed-no-data", "~/.gemini"),
         row("NO DATA", "gemini", "absent", "Installed at ~/.gemini; nothing to read yet.")},
        {source("gemini", "installed-no-data"), row("NO DATA", "gemini", "absent")},
        {source("aider", "gone", "~/.aider"), row("ABSENT", "aider", "absent", "Not installed: nothing at ~/.aider.")},
    };
    // The presence is streamed to name the failing case.
    for (const Case &c : cases) EXPECT_EQ(sourceRow(c.entry), c.expected) << c.entry.presence;
}

TEST(InspectorBuilders, ReadingContentNamesTheTargetOrThePeriodAndKeepsOnlyTheMatchingReading) {
    const ReadingRequest summary = request(ReadingRequest::Query::summary);
    // A runs target is a readout and workShape is a section. With no target, the head says PERIOD
    // and the title comes from the request's scope, for example LAST 7D.
    const ReadingContent runs = readingContent(TodayTarget::runs, summary, std::nullopt);
    EXPECT_EQ(runs.head, "SELECTED · READOUT");
    EXPECT_EQ(runs.title, "RUNS");
    const ReadingContent shape = readingContent(TodayTarget::workShape, summary, std::nullopt);
    EXPECT_EQ(shape.head, "SELECTED · SECTION");
    EXPECT_EQ(shape.title, "WORK SHAPE");
    const ReadingContent week = readingContent(std::nullopt, summary.scoped(ReadingRequest::Scope::last7d), std::nullopt);
    EXPECT_EQ(week.head, "PERIOD · NOTHING SELECTED");
    EXPECT_EQ(week.title, "LAST 7D");

    ActivityReading reading = byModel();
    // byModel()'s reading answers a request other than summary, so it is dropped.
    EXPECT_FALSE(readingContent(std::nullopt, summary, reading).reading) << "it answers another request";
    reading.request = summary;
    // Once its request equals summary, it is kept unchanged.
    EXPECT_EQ(readingContent(std::nullopt, summary, reading).reading, reading);
}

// ---- the chip look-up of "--press"

TEST(InspectorChipLookUp, FindsTheFirstVisibleChipDepthFirstIgnoringCase) {
    // root holds outer (which holds inner), then hidden, later and disabled as direct children, in
    // that order.
    QWidget root;
    auto *outer = new QWidget(&root);
    auto *inner = new Chip("Copy as Text", false, nullptr, outer);
    auto *hidden = new Chip("Summary of A", false, nullptr, &root);
    auto *later = new Chip("Copy as Text", false, nullptr, &root);
    hidden->hide();
    auto *disabled = new Chip("Against Previous", false, nullptr, &root);
    disabled->setEnabled(false);

    // inner comes before later because outer, created first, is searched to the bottom before
    // root's next child. The match ignores case.
    EXPECT_EQ(findChip(&root, "COPY AS TEXT"), inner) << "depth first, in the order of the tree";
    EXPECT_EQ(findChip(&root, "summary of a"), nullptr) << "hidden";
    // Disabled chips are still found; only hidden ones are skipped.
    EXPECT_EQ(findChip(&root, "Against Previous"), disabled);
    EXPECT_FALSE(findChip(&root, "Against Previous")->isEnabled());
    // The whole title must match, not just a prefix of it.
    EXPECT_EQ(findChip(&root, "Copy"), nullptr);
    outer->hide();
    // Hiding outer hides inner through its ancestor, so the search falls through to later.
    EXPECT_EQ(findChip(&root, "Copy as Text"), later) << "a chip inside a hidden view is not visible";
}

// ---- the reveal

// A file manager on a private bus that records what it was asked to show.
class FakeFileManager : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    explicit FakeFileManager(QObject *parent) : QDBusAbstractAdaptor(parent) {}
    // Every URI the service was asked to show, added up across calls.
    QStringList shown;
public slots:
    // Exported under the freedesktop FileManager1 interface. The second argument is ignored.
    void ShowItems(const QStringList &uris, const QString &) { shown += uris; }
};

class PrivateBus {
public:
    PrivateBus() {
        // Runs its own session bus in the foreground and prints its address on stdout.
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        // If the daemon does not start or print in time, the address stays empty and the test
        // skips.
        if (!daemon.waitForStarted(3000) || !daemon.waitForReadyRead(3000)) return;
        address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    // Stops the daemon so each test's bus ends with it.
    ~PrivateBus() {
        daemon.kill();
        daemon.waitForFinished(3000);
    }
    QProcess daemon;
    QString address;
};

TEST(InspectorReveal, AsksTheFileManagerForTheFileUrlAndOpensTheFolderWhenNoneAnswers) {
    PrivateBus bus;
    if (bus.address.isEmpty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
    QDBusConnection client = QDBusConnection::connectToBus(bus.address, "inspector-client");
    ASSERT_TRUE(client.isConnected());
    QTemporaryDir dir;
    // The file never exists. Its name has a space, '#', '&' and quotes, to check that the URL
    // round-trips to the exact path.
    const QString path = dir.filePath("a file #1 & 'quoted'.jsonl");
    std::vector<QUrl> opened;
    const auto open = [&opened](const QUrl &folder) { opened.push_back(folder); };

    // Nobody owns the name yet: the holding folder is opened instead.
    revealInFileManager(path, {client, 1000, open});
    // The fallback arrives asynchronously, so the test polls for up to 3000 ms. What gets opened
    // is the folder holding the file.
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), size_t(1), 3000);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(dir.path()));

    QDBusConnection service = QDBusConnection::connectToBus(bus.address, "inspector-service");
    QObject manager;
    auto *adaptor = new FakeFileManager(&manager);
    // The object and the well-known name must both be registered before calls from the client
    // reach the adaptor.
    ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", &manager));
    ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));
    revealInFileManager(path, {client, 1000, open});
    QTRY_COMPARE_WITH_TIMEOUT(adaptor->shown.size(), 1, 3000);
    EXPECT_EQ(QUrl(adaptor->shown[0]).toLocalFile(), path);
    EXPECT_TRUE(adaptor->shown[0].startsWith("file:///"));
    // Gives a late fallback time to show up before the test checks that none came.
    QTest::qWait(100);
    EXPECT_EQ(opened.size(), 1u) << "no fallback once the file manager answered";

    // Drops the named connections while the private bus is still alive.
    QDBusConnection::disconnectFromBus("inspector-service");
    QDBusConnection::disconnectFromBus("inspector-client");
}

}  // namespace

#include "inspector_Inspector_test.moc"
