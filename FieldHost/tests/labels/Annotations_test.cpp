// Reading landscape documents into labels, notes, counts and privacy aliases.
#include "labels/Annotations.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <fstream>
#include <sstream>

using namespace tarsel;

namespace {

// The value is in seconds; statusSince values below are in milliseconds, hence the * 1000 in those
// tests.
constexpr double kNowSeconds = 1'800'000'000;  // all tests pass "now" explicitly
// Every reader gets this home folder; the tilde tests compare paths against it.
const QString kHome = "/home/al";

std::string doc(const QJsonObject &root) { return QJsonDocument(root).toJson(QJsonDocument::Compact).toStdString(); }

// All test readers share the fixed now and home; privacy is off unless asked for.
Annotations read(const QJsonObject &root, bool privacy = false) {
    return Annotations(doc(root), privacy, kNowSeconds, kHome);
}

// Builds a mass at (100, 200) with extentY 50; prominence is set only when given, so tests can
// leave the member out.
QJsonObject mass(const QString &id, const QString &name, std::optional<double> prominence = std::nullopt) {
    QJsonObject m{{"id", id}, {"name", name}, {"x", 100}, {"y", 200}, {"extentY", 50}};
    if (prominence) m["prominence"] = *prominence;
    return m;
}

// Builds a disturbance at (10, 20) on mass m1; taskLabel defaults to the empty string.
QJsonObject run(const QString &id, const QString &status, double energy = 0.5, const QString &project = "web",
                const QString &task = "") {
    return {{"id", id}, {"status", status}, {"energy", energy}, {"x", 10}, {"y", 20}, {"projectLabel", project},
            {"taskLabel", task}, {"massId", "m1"}};
}

// Linear lookup by label id; nullptr means no such label was made, which the run tests check.
const FieldLabel *labelWithId(const Annotations &a, const std::string &id) {
    for (const auto &label : a.labels())
        if (label.id == id) return &label;
    return nullptr;
}

}  // namespace

TEST(Annotations, UnreadableDocumentsGiveTheEmptyValueAndKeepThePrivacyFlag) {
    // Bad inputs: empty, non-JSON, an array root, wrongly typed masses, non-object mass items, an
    // array landscape, a text time, truncated JSON, and nesting 5000 deep.
    for (const std::string &bad : std::vector<std::string>{"", "not json", "[1,2]", "{\"masses\": 5}", "{\"masses\": [1, \"x\", null]}",
                                  "{\"landscape\": [], \"masses\": {}}", "{\"time\": \"soon\"}", "{",
                                  std::string(5000, '[')}) {
        // Only the first 40 characters are kept, so the 5000-bracket case does not fill the trace.
        SCOPED_TRACE(bad.substr(0, 40));
        // Privacy is on to check the flag survives an unreadable document.
        const Annotations a(bad, true, kNowSeconds, kHome);
        EXPECT_TRUE(a.labels().empty());
        EXPECT_TRUE(a.notes().empty());
        EXPECT_TRUE(a.replacements().empty());
        EXPECT_TRUE(a.privacyEnabled());
        // One sum checks that all four counts are zero.
        EXPECT_EQ(a.machineCount() + a.running() + a.waiting() + a.activeAgentCount(), 0);
    }
}

TEST(Annotations, ReadsTheLandscapeInsideItsEnvelopeAndToleratesWrongMemberTypes) {
    // Every member has the wrong JSON type: a numeric id, an array name, a text x and a text
    // prominence.
    QJsonObject odd{{"id", 7}, {"name", QJsonArray{}}, {"x", "far"}, {"prominence", "high"}};
    // The masses sit inside a "landscape" object beside a contract string and are still read.
    const auto a = read({{"contract", "tarsel.landscape"},
                         {"landscape", QJsonObject{{"masses", QJsonArray{mass("m1", "studio"), odd}}}}});
    ASSERT_EQ(a.labels().size(), 2u);
    // Mass names are shown upper-cased.
    EXPECT_EQ(a.labels()[0].text, "STUDIO");
    EXPECT_EQ(a.labels()[1].id, "mass:");  // id that is not text reads as empty
    EXPECT_EQ(a.labels()[1].text, "");
    // A non-numeric x reads as 0.
    EXPECT_EQ(a.labels()[1].wx, 0);
    // The malformed mass still counts as a machine.
    EXPECT_EQ(a.machineCount(), 2);
}

TEST(Annotations, MassLabelsTakeTheirAlphaFromProminence) {
    // The most prominent masses get alpha 0.92, tied ones included, and the rest get 0.84. Masses
    // with no prominence all get 0.92, but beside a 0.2 the one without gets 0.84.
    struct Case {
        std::vector<std::optional<double>> prominences;
        std::vector<double> alphas;
    } cases[] = {
        {{3.0, 3.0, 1.0}, {0.92, 0.92, 0.84}},
        {{std::nullopt, std::nullopt}, {0.92, 0.92}},
        {{0.2, std::nullopt}, {0.92, 0.84}},
    };
    for (const auto &c : cases) {
        QJsonArray masses;
        for (std::size_t i = 0; i < c.prominences.size(); ++i)
            masses.append(mass(QString("m%1").arg(i), "box", c.prominences[i]));
        const auto a = read({{"masses", masses}});
        ASSERT_EQ(a.labels().size(), c.alphas.size());
        for (std::size_t i = 0; i < c.alphas.size(); ++i) EXPECT_DOUBLE_EQ(a.labels()[i].color.a, c.alphas[i]) << i;
    }
}

TEST(Annotations, MassLabelSitsBelowTheMassAndItsNoteNamesTheMachine) {
    const auto a = read({{"masses", QJsonArray{mass("m1", "studio-mbp", 1)}}});
    const FieldLabel &label = a.labels().at(0);
    EXPECT_EQ(label.id, "mass:m1");
    EXPECT_EQ(label.entity, "m1");
    EXPECT_EQ(label.style.kind, FieldLabel::Style::Kind::mass);
    EXPECT_EQ(label.wx, 100);
    // The label sits below the mass: 200 + extentY 50 + 26 gives 276.
    EXPECT_EQ(label.wy, 200 + 50 + 26);
    EXPECT_FALSE(label.proximityOnly);
    const auto note = a.note("m1");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->kind, EntityNote::Kind::mass);
    EXPECT_EQ(note->name, "studio-mbp");
    EXPECT_EQ(note->massId, "m1");
    // A mass note carries ink at 0.7 and no status, project or duration.
    EXPECT_EQ(note->statusColor, LabelColor::ink(0.7));
    EXPECT_FALSE(note->status || note->project || note->duration);
    EXPECT_EQ(a.machineName(std::string("m1")), "studio-mbp");
    // machineName gives nullopt both for no id and for an id that names no mass.
    EXPECT_EQ(a.machineName(std::nullopt), std::nullopt);
    EXPECT_EQ(a.machineName(std::string("nope")), std::nullopt);
}

TEST(Annotations, RunLabelsFollowEnergyAndStatus) {
    // A running run at energy 0.01 gets no label while one at 0.02 does, yet both count as running
    // and active. Waiting and failed runs are active but not running. Completed, idle and
    // status-less runs are labelled only in proximity. An idle run at zero energy gets no label.
    struct Case {
        const char *status;
        double energy;
        bool labelled, proximityOnly, running, active;
    } cases[] = {
        {"running", 0.01, false, false, true, true},
        {"running", 0.02, true, false, true, true},
        {"waiting", 0.5, true, false, false, true},
        {"failed", 0.5, true, false, false, true},
        {"completed", 0.01, true, true, false, false},
        {"idle", 0.5, true, true, false, false},
        {"", 0.5, true, true, false, false},
        {"idle", 0.0, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.energy));
        const auto a = read({{"disturbances", QJsonArray{run("r1", c.status, c.energy)}}});
        // Every run has a note, whether labelled or not.
        EXPECT_TRUE(a.note("r1"));
        const FieldLabel *label = labelWithId(a, "dist:r1");
        EXPECT_EQ(label != nullptr, c.labelled);
        if (label) {
            EXPECT_EQ(label->proximityOnly, c.proximityOnly);
        }
        EXPECT_EQ(a.running(), c.running ? 1 : 0);
        EXPECT_EQ(a.activeAgentCount(), c.active ? 1 : 0);
    }
}

TEST(Annotations, AgentsAreNumberedByIdAmongActiveRunsAndNamedInCaptions) {
    QJsonObject late = run("b-run", "running", 0.9, "billing-api", "fix totals");
    // Here 185 s before now becomes milliseconds; the caption shows it as 3M.
    late["statusSince"] = (kNowSeconds - 185) * 1000;
    const auto a = read({{"disturbances", QJsonArray{late, run("c-run", "waiting"), run("a-run", "completed"),
                                                     run("0-run", "failed")}}});
    // Agents are numbered in id order among active runs only: 0-run, b-run and c-run get 1 to 3,
    // and the completed a-run gets none.
    EXPECT_EQ(a.note("0-run")->agent, "AGENT 1");
    EXPECT_EQ(a.note("b-run")->agent, "AGENT 2");
    EXPECT_EQ(a.note("c-run")->agent, "AGENT 3");
    EXPECT_EQ(a.note("a-run")->agent, std::nullopt);
    EXPECT_EQ(a.waiting(), 1);

    const FieldLabel *label = labelWithId(a, "dist:b-run");
    ASSERT_TRUE(label);
    // Label text is the project upper-cased.
    EXPECT_EQ(label->text, "BILLING-API");
    // The detail joins agent, upper-cased status and duration with " · ". Its colour follows the
    // status, while the label's colour follows the project.
    EXPECT_EQ(label->style.detail, "AGENT 2 · RUNNING · 3M");
    EXPECT_EQ(label->style.detailColor, LabelColor::status("running"));
    EXPECT_EQ(label->color, LabelColor::project("billing-api"));
    // A completed run with no statusSince has neither agent nor duration, so its detail is the
    // status alone.
    EXPECT_EQ(labelWithId(a, "dist:a-run")->style.detail, "COMPLETED");

    const EntityNote note = *a.note("b-run");
    EXPECT_EQ(note.name, "fix totals");  // the task names a run when it has one
    EXPECT_EQ(note.status, "RUNNING");
    EXPECT_EQ(note.rawStatus, "running");
    EXPECT_EQ(note.duration, "3M");
    EXPECT_EQ(note.massId, "m1");
    // The ambient title is the project, and the ambient detail starts with the task name instead
    // of the agent.
    EXPECT_EQ(note.ambientTitle(), "BILLING-API");
    EXPECT_EQ(note.ambientDetail(), "fix totals · RUNNING · 3M");
}

TEST(Annotations, ProjectLabelIsCutBeforeTurnAndRun) {
    // Without a projectLabel, the project is the label cut at " · TURN" or " · RUN", so " · RUN 1"
    // cuts to empty. A text projectLabel is trimmed. A blank or non-text projectLabel falls back
    // to the label, and "claude · web" has no marker, so it stays whole.
    struct Case {
        QJsonValue projectLabel;
        const char *label;
        const char *project;
    } cases[] = {
        {QJsonValue(), "Fix login · TURN 4", "Fix login"},
        {QJsonValue(), "Build · RUN 2 · TURN 3", "Build"},
        {"  api  \n", "ignored · TURN 1", "api"},
        {"   ", "claude · web", "claude · web"},
        {QJsonValue(5), " · RUN 1", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        QJsonObject r{{"id", "r"}, {"status", "running"}, {"energy", 1}, {"label", c.label}};
        // An undefined value means the member is left out, not set to null.
        if (!c.projectLabel.isUndefined()) r["projectLabel"] = c.projectLabel;
        const auto a = read({{"disturbances", QJsonArray{r}}});
        const auto note = a.note("r");
        EXPECT_EQ(note->project.value_or(""), c.project);
        // The colour comes from the cut project name, even when that name is empty.
        EXPECT_EQ(note->projectColor, LabelColor::project(c.project));
        // Without a task, a run is named by its whole label.
        EXPECT_EQ(note->name, c.label);
    }
}

// The hash is taken after upper-casing, so case variants share an index; "straße" upper-cases to
// "STRASSE" and matches it.
TEST(Annotations, ProjectPaletteIsAStableHashOfTheUpperCasedName) {
    // Expected indices computed independently from the FNV-1a definition.
    struct Case {
        const char *name;
        int index;
    } cases[] = {{"billing-api", 2}, {"BILLING-API", 2}, {"ledger", 1}, {"straße", 0}, {"STRASSE", 0}, {"", 1}};
    // Three entries; project() returns the entry at paletteIndex.
    const LabelColor palette[] = {LabelColor::rgb(184, 204, 184, 0.92), LabelColor::rgb(172, 193, 211, 0.96),
                                  LabelColor::rgb(238, 235, 227, 0.96)};
    for (const auto &c : cases) {
        EXPECT_EQ(LabelColor::paletteIndex(c.name), c.index) << c.name;
        EXPECT_EQ(LabelColor::project(c.name), palette[c.index]) << c.name;
    }
}

TEST(Annotations, StatusColours) {
    EXPECT_EQ(LabelColor::status("running"), LabelColor::rgb(240, 195, 116, 0.9));
    EXPECT_EQ(LabelColor::status("waiting"), LabelColor::rgb(150, 175, 196, 0.9));
    EXPECT_EQ(LabelColor::status("failed"), LabelColor::rgb(226, 124, 108, 1));
    EXPECT_EQ(LabelColor::status("completed"), LabelColor::rgb(180, 210, 175, 0.75));
    // Status names are matched case-sensitively, so "Running" is unknown and gets ink at 0.82.
    EXPECT_EQ(LabelColor::status("Running"), LabelColor::ink(0.82));
    // with() replaces only the alpha.
    EXPECT_EQ(LabelColor::ink(0.5).with(0.2), LabelColor::ink(0.2));
    EXPECT_EQ(LabelColor::rgb(255, 0, 0, 7).qColor(), QColor(255, 0, 0, 255));  // clamped, not invalid
}

TEST(Annotations, PrivacyAliasesAreSharedAcrossGroupsAndOrderedLongestFirst) {
    QJsonObject plinth{{"id", "p1"}, {"projectLabel", "Alpha"}, {"taskLabel", "alpha"}};
    const auto a = read({{"masses", QJsonArray{mass("m1", " api "), mass("m2", "API"), mass("m3", "tower")}},
                         {"disturbances", QJsonArray{run("r1", "running", 1, "alpha", "deploy"),
                                                     run("r2", "running", 1, "api-server", "Deploy")}},
                         {"plinths", QJsonArray{plinth}}},
                        true);
    // Names match without regard to case or surrounding spaces. " api " and "API" share MACHINE 1,
    // "deploy" and "Deploy" share TASK 1, and the plinth's "Alpha" reuses PROJECT 1. The list runs
    // from the longest key down: 10, 6, 5, 5, 3 characters.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"api-server", "PROJECT 2"}, {"deploy", "TASK 1"}, {"tower", "MACHINE 2"},
        {"alpha", "PROJECT 1"},      {"api", "MACHINE 1"}};
    EXPECT_EQ(a.replacements(), expected);
    // Replacement ignores case, so "API" inside the text becomes MACHINE 1.
    EXPECT_EQ(a.displayed(std::string_view("api-server on API")), "PROJECT 2 on MACHINE 1");
    EXPECT_EQ(a.labels().at(0).text, " MACHINE 1 ");  // the label keeps the name's own spaces
    EXPECT_EQ(labelWithId(a, "dist:r2")->text, "PROJECT 2");
    // A run's note is named by its task, aliased.
    EXPECT_EQ(a.note("r2")->name, "TASK 1");
}

TEST(Annotations, AliasesNeverMatchInsideAnAliasAlreadyInserted) {
    // Replacing one name after another would turn "ledger" into "MACHINE 1JECT 1".
    const auto a = read({{"masses", QJsonArray{mass("m1", "pro")}},
                         {"disturbances", QJsonArray{run("r1", "running", 1, "ledger")}}},
                        true);
    EXPECT_EQ(a.displayed(std::string_view("ledger")), "PROJECT 1");
    // Matching ignores case and needs no word boundary, so "LEDGERPRO" becomes two aliases back to
    // back.
    EXPECT_EQ(a.displayed(std::string_view("Ledger pro LEDGERPRO")), "PROJECT 1 MACHINE 1 PROJECT 1MACHINE 1");
    EXPECT_EQ(labelWithId(a, "dist:r1")->text, "PROJECT 1");
}

TEST(Annotations, HomeFolderBecomesTildeOnlyAsAWholeLeadingPath) {
    const auto on = read({}, true);
    struct Case {
        const char *text, *shown;
    } cases[] = {
        {"/home/al/src/x", "~/src/x"},
        {"/home/al", "~"},
        {"/home/alice/x", "/home/alice/x"},
        {"/HOME/AL/x", "/HOME/AL/x"},
        {"cd /home/al/x", "cd /home/al/x"},
    };
    // Only a leading home path ending at a slash or at the end changes. "/home/alice" shares the
    // prefix but not the folder, case must match, and a path after other text is kept.
    for (const auto &c : cases) EXPECT_EQ(on.displayed(std::string_view(c.text)), c.shown) << c.text;
    // A home folder given with a trailing slash matches the same way.
    EXPECT_EQ(Annotations({}, true, kNowSeconds, QString("/home/al/")).displayed(std::string_view("/home/al/x")),
              "~/x");
    // With privacy off, paths are shown unchanged.
    EXPECT_EQ(read({}, false).displayed(std::string_view("/home/al/x")), "/home/al/x");
}

TEST(Annotations, ProjectColoursDoNotChangeWithPrivacy) {
    const QJsonObject root{{"disturbances", QJsonArray{run("r1", "running", 1, "billing-api")}},
                           {"plinths", QJsonArray{QJsonObject{{"id", "p"}, {"projectLabel", "ledger"}}}}};
    const auto open = read(root, false), hidden = read(root, true);
    EXPECT_EQ(open.note("r1")->projectColor, hidden.note("r1")->projectColor);
    EXPECT_EQ(labelWithId(open, "dist:r1")->color, labelWithId(hidden, "dist:r1")->color);
    EXPECT_EQ(labelWithId(open, "plinth:p")->color, labelWithId(hidden, "plinth:p")->color);
    // The plinth's project is the second project alias, after billing-api, yet its colour still
    // comes from the real name.
    EXPECT_EQ(labelWithId(hidden, "plinth:p")->text, "PROJECT 2");
}

TEST(Annotations, PlinthLabels) {
    // Text is the upper-cased project. A text parentId adds "└ ", and more than one observer adds
    // " · N OBS", truncated (2.9 shows 2); 1 and 1e300 add nothing. The alphas fit 0.62 + 0.28 ×
    // articulation: 1 gives 0.9, 0.5 gives 0.76, 0.25 gives 0.69.
    struct Case {
        QJsonObject plinth;
        const char *text;
        double alpha;
    } cases[] = {
        {{{"projectLabel", "api"}, {"parentId", "p0"}, {"observers", 3}, {"articulation", 1}}, "└ API · 3 OBS", 0.9},
        {{{"projectLabel", "api"}, {"parentId", QJsonValue::Null}, {"observers", 1}}, "API", 0.62},
        {{{"projectLabel", "api"}, {"observers", 2.9}, {"articulation", 0.5}}, "API · 2 OBS", 0.76},
        {{{"projectLabel", "api"}, {"observers", 1e300}, {"articulation", 0.25}}, "API", 0.69},
        {{{"label", "claude · web · TURN 2"}}, "CLAUDE · WEB · TURN 2", 0.62},  // not cut
        {{{"projectLabel", "straße"}}, "STRASSE", 0.62},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        QJsonObject p = c.plinth;
        p["id"] = "p1";
        p["x"] = 50;
        p["y"] = 300;
        p["extentY"] = 40;
        const auto a = read({{"plinths", QJsonArray{p}}});
        ASSERT_EQ(a.labels().size(), 1u);
        const FieldLabel &label = a.labels()[0];
        EXPECT_EQ(label.id, "plinth:p1");
        EXPECT_EQ(label.text, c.text);
        EXPECT_DOUBLE_EQ(label.color.a, c.alpha);
        EXPECT_TRUE(label.proximityOnly);
        // Plinth labels sit above: 300 − extentY 40 − 16 gives 244.
        EXPECT_EQ(label.wy, 300 - 40 - 16);
        // Plinths make labels but no notes.
        EXPECT_TRUE(a.notes().empty());
    }
}

TEST(Annotations, CouplingNotesNameBothMachines) {
    const auto a = read({{"masses", QJsonArray{mass("m1", "studio"), mass("m2", "tower")}},
                         {"couplings", QJsonArray{QJsonObject{{"id", "c1"}, {"fromMassId", "m1"}, {"toMassId", "m2"}},
                                                  QJsonObject{{"id", "c2"}, {"toMassId", "m2"}}}}});
    const auto note = a.note("c1");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->kind, EntityNote::Kind::coupling);
    // The name joins both machines' names; a missing fromMassId leaves that side empty.
    EXPECT_EQ(note->name, "studio → tower");
    // Status reads TRANSFERRING while the raw status and its colour are those of running.
    EXPECT_EQ(note->status, "TRANSFERRING");
    EXPECT_EQ(note->rawStatus, "running");
    EXPECT_EQ(note->statusColor, LabelColor::status("running"));
    EXPECT_EQ(a.note("c2")->name, " → tower");
    // A coupling hit is labelled with the same name as its note.
    EXPECT_EQ(a.label(Hit{Hit::Kind::coupling, "c1", 0, 0}), "studio → tower");
}

TEST(Annotations, StrataNoteOnlyWhatNothingElseDescribed) {
    // The span describes nothing else, while the shadow reuses r1, the id of a run.
    QJsonObject span{{"id", "s1"}, {"status", "failed"}, {"label", "claude · web · RUN 3"}, {"massId", "m1"}};
    QJsonObject shadow{{"id", "r1"}, {"status", "failed"}, {"label", "other"}};
    const auto a = read({{"disturbances", QJsonArray{run("r1", "running", 1, "web", "ship")}},
                         {"strata", QJsonArray{span, shadow}}});
    const auto note = a.note("s1");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->kind, EntityNote::Kind::run);
    EXPECT_EQ(note->name, "claude · web · RUN 3");
    // The project is cut before " · RUN", as for runs.
    EXPECT_EQ(note->project, "claude · web");
    EXPECT_EQ(note->status, "FAILED");
    EXPECT_EQ(note->statusColor, LabelColor::status("failed"));
    EXPECT_EQ(note->massId, "m1");
    EXPECT_FALSE(note->agent || note->duration);
    // Stratum notes carry no position, so wx stays 0.
    EXPECT_EQ(note->wx, 0);
    EXPECT_EQ(a.note("r1")->name, "ship");  // the stratum did not replace the run's note
    // Two notes (the run's and the span's) and one label (the run's); the shadow added neither.
    EXPECT_EQ(a.notes().size(), 2u);
    EXPECT_EQ(a.labels().size(), 1u);
}

TEST(Annotations, DurationTexts) {
    // Seconds are shown under a minute, whole minutes under an hour, hours plus any minutes under
    // a day, and days plus any hours beyond. Smaller remainders are dropped (3659 gives 1H, 88000
    // gives 1D), and negative values show 0S.
    const std::pair<long long, const char *> cases[] = {
        {0, "0S"},    {42, "42S"},      {59, "59S"},      {60, "1M"},    {600, "10M"},
        {3599, "59M"}, {3600, "1H"},    {3659, "1H"},     {3725, "1H 2M"}, {86399, "23H 59M"},
        {86400, "1D"}, {88000, "1D"},   {90000, "1D 1H"}, {-5, "0S"}};
    for (const auto &[seconds, text] : cases) EXPECT_EQ(Annotations::durationText(seconds), text) << seconds;
}

TEST(Annotations, DurationFromStatusSinceAgainstNow) {
    // The value 42.9 s before now shows 42S, so fractions of a second are dropped.
    struct Case {
        QJsonValue since;
        std::optional<std::string> duration;
    } cases[] = {
        {(kNowSeconds - 42.9) * 1000, "42S"},
        {(kNowSeconds + 600) * 1000, "0S"},  // a status from the future has just begun
        {-1e300, "0S"},                      // beyond any whole number of seconds
        {QJsonValue(), std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto &c : cases) {
        QJsonObject r = run("r", "completed");
        if (!c.since.isUndefined()) r["statusSince"] = c.since;
        const auto a = read({{"disturbances", QJsonArray{r}}});
        EXPECT_EQ(a.note("r")->duration, c.duration);
    }
    // Without a given now, the document's time is now.
    QJsonObject r = run("r", "running");
    r["statusSince"] = 1'000'000;
    // The document time of 1,090,000 ms minus a statusSince of 1,000,000 ms gives 90 s, shown as
    // 1M.
    const auto a = Annotations(doc({{"time", 1'090'000}, {"disturbances", QJsonArray{r}}}), false);
    EXPECT_EQ(a.note("r")->duration, "1M");
}

TEST(Annotations, HitLabelsFallBackToTheDisplayedId) {
    const auto a = read({{"masses", QJsonArray{mass("pro", "pro")}}}, true);
    // With privacy on, a hit's label is its note's displayed alias.
    EXPECT_EQ(a.label(Hit{Hit::Kind::mass, "pro", 0, 0}), "MACHINE 1");
    // A stratum id that no note names falls back to the id with aliases replaced inside it.
    EXPECT_EQ(a.label(Hit{Hit::Kind::stratum, "span-pro-1", 0, 0}), "span-MACHINE 1-1");
    // Without privacy the id comes back as it is.
    EXPECT_EQ(read({}).label(Hit{Hit::Kind::stratum, "span-pro-1", 0, 0}), "span-pro-1");
}

TEST(Annotations, BusyDayReadsWhole) {
    const char *fixtures = std::getenv("TARSEL_FIXTURES");
    // Without the fixtures folder the test fails rather than skipping.
    ASSERT_TRUE(fixtures);
    std::ifstream file(std::string(fixtures) + "/busy-day.landscape.json");
    std::stringstream bytes;
    bytes << file.rdbuf();
    // No now is passed, so durations are measured against the document's own time.
    const Annotations a(bytes.str(), false);
    EXPECT_EQ(a.machineCount(), 3);
    EXPECT_GT(a.activeAgentCount(), 0);
    EXPECT_GE(a.labels().size(), 3u + 6u);
    EXPECT_EQ(a.note("mass-studio-mbp")->name, "studio-mbp");
    EXPECT_EQ(a.note("xfer-api-web")->kind, EntityNote::Kind::coupling);
}
