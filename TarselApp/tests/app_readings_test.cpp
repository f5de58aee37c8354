// The one selection and reading context, with real views and a real HTTP Core on
// loopback that answers activity readings and counts what it is asked.
#include <gtest/gtest.h>

#include <QTest>
#include <atomic>

#include "CoreClient.hpp"
#include "app/SelectionAndReadings.hpp"
#include "engine/FieldEngine.hpp"
#include "inspector/InspectorController.hpp"
#include "labels/Annotations.hpp"
#include "readings/LogView.hpp"
#include "readings/TodayView.hpp"
#include "support/LoopbackServer.hpp"
#include "view/FieldView.hpp"
#include "window/FieldSplit.hpp"

using namespace tarsel;
using tarsel::testing::LoopbackServer;

namespace {

// A Core that answers every activity request with a reading for exactly that request,
// or 404 when it serves none.
class ReadingCore {
public:
    // Each /api/activity request is counted before anything else, so the tests can assert how many
    // times the Core was asked. A Core that serves none answers 404, and a serving Core echoes the
    // request back inside its reading, which is what lets readingShown match a reading to the
    // current request.
    explicit ReadingCore(bool servesReadings)
        : server_([this, servesReadings](httplib::Server &s, LoopbackServer &) {
              s.Get("/api/activity", [this, servesReadings](const httplib::Request &q, httplib::Response &r) {
                  ++activity;
                  if (!servesReadings) {
                      r.status = 404;
                      return;
                  }
                  ReadingRequest request;
                  // The request is rebuilt from the query string (focus and by only when present),
                  // so the reading answers exactly what the client asked for.
                  request.query = *ReadingRequest::queryNamed(q.get_param_value("query"));
                  request.scope = *ReadingRequest::scopeNamed(q.get_param_value("scope"));
                  if (q.has_param("focus")) request.focus = q.get_param_value("focus");
                  if (q.has_param("by")) request.by = q.get_param_value("by");
                  ActivityReading reading;
                  reading.request = request;
                  reading.title = "READING";
                  reading.resolution = request.resolution();
                  reading.command = "tarsel-core --reading x";
                  // The copy test compares the clipboard text against this "Reading for
                  // <resolution>" string.
                  reading.text = "Reading for " + request.resolution();
                  r.set_content(nlohmann::json(reading).dump(), "application/json");
              });
              // An empty source list gives the fallback to the sources something to show.
              s.Get("/api/sources", [](const httplib::Request &, httplib::Response &r) {
                  r.set_content(R"({"sources":[]})", "application/json");
              });
          }) {}
    // Each call builds a new client on this server's base address; assigning it to the fixture's
    // client switches Cores at the next rebuild, because the wiring reads that member on every
    // call.
    std::shared_ptr<const CoreClient> client() const { return std::make_shared<CoreClient>(server_.base()); }
    // The test reads this count while the server's handler increments it, hence the atomic.
    std::atomic<int> activity{0};

private:
    // Declared after activity, so the server goes first on destruction, while the counter its
    // handler touches still exists.
    LoopbackServer server_;
};

class ReadingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The inspector pointer is kept raw for the wiring and the assertions, while the split
        // holds both of its items.
        split = std::make_unique<FieldSplit>(new QWidget, inspector = new InspectorController);
        split->resize(1200, 750);
        // With reduced motion, opening and closing take effect at once, so assertions right after
        // escape or select see the final state.
        split->setReduceMotion(true);
        // This forwards to readings, which is created only at the end of SetUp; it is safe because
        // no toggle happens before then.
        split->onInspectorToggled = [this](bool shown) { readings->inspectorToggled(shown); };
        SelectionAndReadings::Wiring w;
        w.field = &field;
        w.split = split.get();
        w.today = &today;
        w.log = &log;
        w.inspector = inspector;
        // The client is read through this lambda on every call, so a test may set it after SetUp
        // or replace it mid-test.
        w.client = [this] { return client; };
        // With no fixture mode and no fed reading, every reading must come from the Core.
        w.fixtureMode = [] { return false; };
        w.feedReading = [] { return std::nullopt; };
        w.annotations = [this]() -> const Annotations & { return annotations; };
        w.section = [this] { return section; };
        w.selectSection = [this](Section s) { section = s; };
        w.logLine = [this](const std::string &line) { lines.push_back(line); };
        w.coreFacts = [] { return CoreFacts{}; };
        w.copyText = [this](const QString &text) { copied = text; };
        readings = std::make_unique<SelectionAndReadings>(std::move(w));
    }

    // Waits until the inspector shows a reading that answers `current`.
    bool readingShown() {
        // This polls for up to 5000 ms. A reading left over from an earlier request does not
        // count, because its request must equal current.
        return QTest::qWaitFor([&] {
            const auto &state = readings->readingState();
            return state && state->reading && state->reading->request == state->current;
        }, 5000);
    }

    // One 200×100 engine is shared by the whole suite; SetUpTestSuite runs before any fixture is
    // built, so field below can bind *engine.
    static inline FieldEngine *engine = nullptr;
    static void SetUpTestSuite() { engine = new FieldEngine(200, 100); }
    static void TearDownTestSuite() { delete engine; }

    FieldView field{*engine, PresentationBackend::viewDisplayLink, Pacing::linkRate};
    TodayView today;
    LogView log;
    InspectorController *inspector = nullptr;
    std::unique_ptr<FieldSplit> split;
    Annotations annotations;
    Section section = Section::field;
    std::shared_ptr<const CoreClient> client;
    std::vector<std::string> lines;
    QString copied;
    // Declared last, so it is destroyed first, before the views and split it is wired to.
    std::unique_ptr<SelectionAndReadings> readings;
};

}  // namespace

TEST_F(ReadingsTest, ReadingsAreAskedOnceWhileFreshAndDrillDownsStepBackOnEscape) {
    ReadingCore core(true);
    client = core.client();
    // The second argument asks for no animation; the base reading for the FIELD section is the
    // summary.
    split->setInspectorShown(true, false);  // the user opens it: the FIELD's default reading
    ASSERT_TRUE(readingShown());
    EXPECT_EQ(core.activity, 1);
    EXPECT_EQ(readings->readingState()->current.query, ReadingRequest::Query::summary);

    readings->rebuildInspector();  // fresh for 60 s: not asked again
    EXPECT_EQ(core.activity, 1);

    readings->compare();
    ASSERT_TRUE(readingShown());
    EXPECT_EQ(readings->readingState()->current.query, ReadingRequest::Query::compare);
    readings->copy();
    EXPECT_EQ(copied, QString::fromStdString("Reading for " + readings->readingState()->current.resolution()));

    // Escape after a drill-down goes back to the base reading and keeps the inspector open.
    EXPECT_TRUE(readings->escape());
    EXPECT_TRUE(split->inspectorShown());
    // Escape from a drill-down restores the base request while leaving the inspector open.
    EXPECT_EQ(readings->readingState()->current, readings->readingState()->base);
    // A second Escape closes it.
    EXPECT_FALSE(readings->escape());
    // Once the request is already the base, escape returns false and closes the inspector.
    EXPECT_FALSE(split->inspectorShown());
}

TEST_F(ReadingsTest, ACoreWithoutReadingsTurnsTheInspectorToTheSourcesUntilAnotherCoreServes) {
    ReadingCore none(false);
    client = none.client();
    split->setInspectorShown(true, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return readings->readingsUnavailable(); }, 5000));
    ASSERT_TRUE(inspector->content() && inspector->content()->sources());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "inspector: this Core serves no Activity readings; showing the sources"), 1);
    // A Core known to serve no readings is not asked again: its count stays at 1.
    readings->rebuildInspector();
    EXPECT_EQ(none.activity, 1);

    // A different Core is asked once on the next rebuild, and readings return.
    ReadingCore serving(true);
    client = serving.client();
    readings->rebuildInspector();
    EXPECT_TRUE(readingShown());
    EXPECT_EQ(serving.activity, 1);
}

TEST_F(ReadingsTest, ASelectionOpensTheInspectorAndItsEndClosesWhatItOpened) {
    split->setInspectorShown(false, false);
    readings->select(Selected{"run-1", "stratum", "Fix login", "running"}, SelectionOrigin::log);
    EXPECT_TRUE(split->inspectorShown());
    ASSERT_TRUE(inspector->content() && inspector->content()->selection());
    const auto before = inspector->content();
    // Selecting the same run again leaves the inspector content object untouched.
    readings->select(Selected{"run-1", "stratum", "Fix login", "running"}, SelectionOrigin::log);
    EXPECT_EQ(inspector->content(), before);
    // Clearing the selection closes the inspector, because the selection opened it.
    readings->select(std::nullopt, SelectionOrigin::log);
    EXPECT_FALSE(split->inspectorShown());

    // Opened by the user, it stays open when the selection goes.
    split->setInspectorShown(true, false);
    // Here the user opened the inspector, so the selection's end leaves it open.
    readings->select(Selected{"run-2", "stratum", "Deploy", std::nullopt}, SelectionOrigin::log);
    readings->select(std::nullopt, SelectionOrigin::log);
    EXPECT_TRUE(split->inspectorShown());
}

TEST_F(ReadingsTest, SwitchingSectionsKeepsADrillDownAndOtherwiseTakesTheNewDefault) {
    ReadingCore core(true);
    client = core.client();
    section = Section::today;
    split->setInspectorShown(true, false);
    ASSERT_TRUE(readingShown());

    // No drill-down: the LOG's own default reading.
    section = Section::log;
    // With no drill-down, the LOG's default is a breakdown by executor, and current equals base.
    readings->rebuildInspector();
    EXPECT_EQ(readings->readingState()->current.query, ReadingRequest::Query::breakdown);
    EXPECT_EQ(readings->readingState()->current.by, "executor");
    EXPECT_EQ(readings->readingState()->current, readings->readingState()->base);

    // A drill-down (another scope) survives the switch back; only the origin changes.
    readings->scope(ReadingRequest::Scope::last7d);
    ASSERT_TRUE(readingShown());
    // Switching back keeps the last7d drill-down and its by value; only the origin's section
    // follows the switch.
    section = Section::today;
    readings->rebuildInspector();
    EXPECT_EQ(readings->readingState()->origin.section, Section::today);
    EXPECT_EQ(readings->readingState()->current.scope, ReadingRequest::Scope::last7d);
    EXPECT_EQ(readings->readingState()->current.by, "executor");
}
