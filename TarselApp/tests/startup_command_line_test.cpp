// The command line as the process reads it: mode resolution, option values, the
// numeric mends and the environment flags.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <cmath>
#include <limits>

#include "startup/CommandLine.hpp"
#include "startup_env.hpp"

// Lets gtest print QString values as quoted text in failure messages.
void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

namespace tarsel {
namespace {

// Puts a program path in front, because parsing treats the first argument as the program and never
// as an option.
QStringList withProgram(const QStringList &options) { return QStringList{QStringLiteral("/opt/Tarsel/bin/tarsel")} + options; }

CommandLine parsed(const QStringList &options) { return CommandLine::parse(withProgram(options)); }

struct ModeCase {
    QStringList options;
    AppMode expected;
};

// --fixture beats --core-url in either order. For each option the first occurrence wins. A core
// URL without a scheme and a host is ignored and the live default is used. A --fixture followed by
// another option, or by nothing, means the built-in fixture.
TEST(CommandLineMode, ResolvesFromTheArguments) {
    const QUrl core(QStringLiteral("http://127.0.0.1:8123"));
    const ModeCase cases[] = {
        {{}, AppMode::live()},
        {{"--privacy"}, AppMode::live()},
        {{"--fixture"}, AppMode::fixture()},
        {{"--fixture", "day.json"}, AppMode::fixture(QStringLiteral("day.json"))},
        // The next argument is another option, so the built-in fixture.
        {{"--fixture", "--privacy"}, AppMode::fixture()},
        {{"--fixture", "a.json", "--core-url", "http://127.0.0.1:8123"}, AppMode::fixture(QStringLiteral("a.json"))},
        {{"--core-url", "http://127.0.0.1:8123", "--fixture"}, AppMode::fixture()},
        {{"--fixture", "a.json", "--fixture", "b.json"}, AppMode::fixture(QStringLiteral("a.json"))},
        {{"--core-url", "http://127.0.0.1:8123"}, AppMode::live(core)},
        {{"--core-url", "http://127.0.0.1:8123", "--core-url", "http://example.org"}, AppMode::live(core)},
        {{"--core-url", "not a url"}, AppMode::live()},
        {{"--core-url", "localhost:8123"}, AppMode::live()},  // a scheme but no host
        {{"--core-url", "/just/a/path"}, AppMode::live()},
        {{"--core-url"}, AppMode::live()},
        {{"--core-url", "--fixture"}, AppMode::fixture()},
        // Options are spelled exactly and whole.
        {{"--Fixture", "a.json"}, AppMode::live()},
        {{"--fixture=a.json"}, AppMode::live()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.join(' ').toStdString());
        // Each field is checked on its own for a clear failure message. The whole CommandLine's
        // mode must then agree with resolveMode.
        AppMode mode = resolveMode(withProgram(c.options));
        EXPECT_EQ(mode.kind, c.expected.kind);
        EXPECT_EQ(mode.coreUrl, c.expected.coreUrl);
        EXPECT_EQ(mode.fixturePath, c.expected.fixturePath);
        EXPECT_EQ(parsed(c.options).mode(), c.expected);
    }
    // The program path is never an option, even when it looks like one.
    EXPECT_EQ(resolveMode({QStringLiteral("--fixture"), QStringLiteral("x.json")}), AppMode::live());
    EXPECT_EQ(resolveMode({}), AppMode::live());
}

TEST(CommandLineMode, AnyDoubleDashArgumentAfterTheProgram) {
    // The first entry is the program and is skipped, so "--tarsel" alone is false. A bare "--"
    // counts, and a single dash does not.
    const std::pair<QStringList, bool> cases[] = {
        {{"tarsel"}, false},
        {{"tarsel", "notes.txt", "-v"}, false},
        {{"--tarsel"}, false},
        {{"tarsel", "notes.txt", "--anything"}, true},
        {{"tarsel", "--"}, true},
        {{}, false},
    };
    for (const auto &[arguments, expected] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        EXPECT_EQ(anyDoubleDash(arguments), expected);
    }
}

TEST(CommandLineOptions, FlagsCountAnywhereAndOnlyWhenSpelledExactly) {
    // Each flag paired with the CommandLine member it sets.
    const std::pair<const char *, bool CommandLine::*> flags[] = {
        {"--privacy", &CommandLine::privacy},
        {"--toggle-inspector", &CommandLine::toggleInspector},
        {"--return-to-field", &CommandLine::returnToField},
        {"--sources", &CommandLine::sources},
        {"--about", &CommandLine::about},
        {"--open-in-browser", &CommandLine::openInBrowser},
        {"--add-display", &CommandLine::addDisplay},
        {"--press-escape", &CommandLine::pressEscape},
        {"--inspector", &CommandLine::inspector},
        {"--select-today", &CommandLine::selectTodayGiven},
        {"--close", &CommandLine::close},
        {"--quit-after-capture", &CommandLine::quitAfterCapture},
    };
    for (const auto &[option, member] : flags) {
        SCOPED_TRACE(option);
        const QString name = QString::fromLatin1(option);
        // The flag counts even as the value of --view, so flags are found anywhere after the
        // program. Upper case, a trailing "=" or a place as the program path does not count.
        EXPECT_TRUE(parsed({"--fixture", "a.json", "--view", name}).*member) << "as another option's value";
        EXPECT_TRUE(parsed({name, "--fixture"}).*member);
        EXPECT_FALSE(parsed({name.toUpper()}).*member);
        EXPECT_FALSE(parsed({name + QLatin1Char('=')}).*member);
        EXPECT_FALSE(CommandLine::parse({name}).*member) << "the program path";
    }
    CommandLine none = parsed({});
    for (const auto &[option, member] : flags) EXPECT_FALSE(none.*member) << option;
}

TEST(CommandLineOptions, ValueIsTheArgumentAfterTheFirstOccurrence) {
    // The first --select wins. --capture takes "--quit-after-capture" as its value, and that word
    // still sets its own flag.
    CommandLine line = parsed({"--select", "run-7", "--select", "run-8", "--capture", "--quit-after-capture",
                               "--export-glyphs", "/tmp/glyphs"});
    EXPECT_EQ(line.select, QStringLiteral("run-7"));
    // Unlike --fixture, other options take the next argument even when it is an option.
    EXPECT_EQ(line.capture, QStringLiteral("--quit-after-capture"));
    EXPECT_TRUE(line.quitAfterCapture);
    EXPECT_EQ(line.exportGlyphs, QStringLiteral("/tmp/glyphs"));

    // An option at the end, with no argument after it, gets no value.
    CommandLine last = parsed({"--select"});
    EXPECT_EQ(last.select, std::nullopt);
    EXPECT_EQ(parsed({"--capture"}).capture, std::nullopt);
}

TEST(CommandLineOptions, WindowTakesExactlyTwoFinitePositiveNumbers) {
    // The value is split on lowercase x with empty pieces dropped, and pieces that are not numbers
    // are dropped. Exactly two finite positive numbers must remain. 1e400 lies outside double
    // range and is rejected. A side below 640 by 400 is raised to that minimum on its own, so
    // "1000x100" becomes 1000 by 400.
    const std::pair<const char *, std::optional<WindowSize>> cases[] = {
        {"900x600", WindowSize{900, 600}},
        {"1200.5x750", WindowSize{1200.5, 750}},
        {"x900xx600x", WindowSize{900, 600}},   // empty pieces dropped
        {"900xtallx600", WindowSize{900, 600}},  // only the pieces that are numbers count
        {"1e3x7e2", WindowSize{1000, 700}},
        {"900", std::nullopt},
        {"900x600x3", std::nullopt},
        {"900X600", std::nullopt},
        {"900 x 600", std::nullopt},
        {"", std::nullopt},
        {"0x600", std::nullopt},
        {"-900x600", std::nullopt},
        {"infx600", std::nullopt},
        {"900xnan", std::nullopt},
        {"1e400x600", std::nullopt},
        // Below the window's minimum: raised to it, each side on its own.
        {"100x100", WindowSize{640, 400}},
        {"1000x100", WindowSize{1000, 400}},
        {"0.5x2000", WindowSize{640, 2000}},
    };
    for (const auto &[value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parsed({"--window", value}).window, expected);
    }
    EXPECT_EQ(parsed({"--window"}).window, std::nullopt);
}

TEST(CommandLineOptions, ViewIsUpperCasedAndMatchedAgainstTheSectionWords) {
    // Parsing upper-cases the value before matching, so "Today" finds today. sectionNamed itself
    // matches only the upper-case word, as the lowercase lookup below shows.
    const std::pair<const char *, std::optional<Section>> cases[] = {
        {"field", Section::field}, {"Today", Section::today}, {"LOG", Section::log},
        {"fields", std::nullopt},  {"", std::nullopt},        {"inspector", std::nullopt},
    };
    for (const auto &[value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parsed({"--view", value}).view, expected);
    }
    for (Section section : allSections) EXPECT_EQ(sectionNamed(word(section)), section);
    EXPECT_EQ(word(Section::today), QStringLiteral("TODAY"));
    EXPECT_EQ(sectionNamed(u"today"), std::nullopt);
}

TEST(CommandLineOptions, ZoomAndCaptureDelayTakeFiniteNumbersOnly) {
    // Zoom must be a finite number above zero, written with nothing before it. Anything else, or a
    // missing value, leaves zoom unset.
    const std::pair<const char *, std::optional<double>> zooms[] = {
        {"2", 2.0},           {"0.5", 0.5},          {"0", std::nullopt},   {"-1", std::nullopt},
        {"inf", std::nullopt}, {"nan", std::nullopt}, {"big", std::nullopt}, {" 2", std::nullopt},
    };
    for (const auto &[value, expected] : zooms) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parsed({"--zoom", value}).zoom, expected);
    }
    EXPECT_EQ(parsed({"--zoom"}).zoom, std::nullopt);

    // The capture delay accepts zero and above. A negative, infinite or NaN value, a non-number,
    // or no delay at all gives 5 seconds.
    const std::pair<const char *, double> delays[] = {
        {"2.5", 2.5}, {"0", 0.0}, {"-1", 5.0}, {"inf", 5.0}, {"-inf", 5.0}, {"nan", 5.0}, {"soon", 5.0},
    };
    for (const auto &[value, expected] : delays) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parsed({"--capture", "out.png", "--capture-delay", value}).captureDelay, expected);
    }
    EXPECT_EQ(parsed({"--capture", "out.png"}).captureDelay, 5.0);
}

TEST(CommandLineOptions, SelectTodayKeepsUnknownNamesForTheComplaint) {
    // Each target's command-line name maps back to that target with no complaint.
    for (TodayTarget target : allTodayTargets) {
        CommandLine line = parsed({"--select-today", commandLineName(target)});
        ASSERT_TRUE(line.selectToday);
        EXPECT_EQ(line.selectToday->target, target);
        EXPECT_EQ(line.selectTodayComplaint(), std::nullopt);
    }
    EXPECT_EQ(todayTargetNamed(u"run-time"), TodayTarget::runTime);
    EXPECT_EQ(todayTargetNamed(u"not-available"), TodayTarget::notAvailable);

    // An unknown name is kept with no target, so the complaint can quote it as given.
    CommandLine unknown = parsed({"--select-today", "Tokens"});
    ASSERT_TRUE(unknown.selectToday);
    EXPECT_EQ(unknown.selectToday->target, std::nullopt);
    EXPECT_EQ(unknown.selectTodayComplaint(), QStringLiteral("--select-today Tokens: no such readout"));

    // --select-today with no value still counts as given and as an inspector step. It selects
    // nothing and has nothing to complain about.
    CommandLine bare = parsed({"--select-today"});
    EXPECT_TRUE(bare.selectTodayGiven);
    EXPECT_TRUE(bare.inspectorStep());
    EXPECT_EQ(bare.selectToday, std::nullopt);
    EXPECT_EQ(bare.selectTodayComplaint(), std::nullopt);
}

TEST(CommandLineOptions, PressAndReadingNeedTheInspectorStep) {
    // Without --inspector or --select-today, --press and --reading are dropped. With either one
    // present they are kept and the reading is parsed.
    const QStringList asks{"--press", "Compare", "--reading", "compare/last-7d"};
    CommandLine alone = parsed(asks);
    EXPECT_FALSE(alone.inspectorStep());
    EXPECT_EQ(alone.press, std::nullopt);
    EXPECT_EQ(alone.reading, std::nullopt);

    for (const QStringList &step : {QStringList{"--inspector"}, QStringList{"--select-today", "tokens"}}) {
        CommandLine line = parsed(step + asks);
        EXPECT_TRUE(line.inspectorStep());
        EXPECT_EQ(line.press, QStringLiteral("Compare"));
        ASSERT_TRUE(line.reading);
        EXPECT_EQ(line.reading->value, QStringLiteral("compare/last-7d"));
        EXPECT_EQ(line.reading->request,
                  (ReadingRequest{ReadingRequest::Query::compare, ReadingRequest::Scope::last7d, {}, {}}));
    }
}

TEST(CommandLineOptions, ReadingSplitsQueryScopeFocusAndBy) {
    using Q = ReadingRequest::Query;
    using S = ReadingRequest::Scope;
    // The value splits on "/" into query, scope, focus and by. The query must match exactly. An
    // unknown or miscased scope falls back to today. Empty pieces leave a field empty, pieces
    // after the fourth are ignored, and non-ASCII text is kept as it is.
    const std::pair<const char *, std::optional<ReadingRequest>> cases[] = {
        {"summary", ReadingRequest{Q::summary, S::today, {}, {}}},
        {"availability/last-7d", ReadingRequest{Q::availability, S::last7d, {}, {}}},
        {"breakdown/last-7d/api/model", ReadingRequest{Q::breakdown, S::last7d, "api", "model"}},
        {"breakdown/week/api", ReadingRequest{Q::breakdown, S::today, "api", {}}},
        {"breakdown/LAST-7D", ReadingRequest{Q::breakdown, S::today, {}, {}}},
        {"summary//claude", ReadingRequest{Q::summary, S::today, "claude", {}}},
        {"breakdown/today//tool", ReadingRequest{Q::breakdown, S::today, {}, "tool"}},
        {"breakdown/today/a/b/extra", ReadingRequest{Q::breakdown, S::today, "a", "b"}},
        {"summary/today/\u00e9t\u00e9", ReadingRequest{Q::summary, S::today, "\u00e9t\u00e9", {}}},
        {"Summary", std::nullopt},
        {"", std::nullopt},
        {"/last-7d", std::nullopt},
        {"nope/last-7d", std::nullopt},
    };
    for (const auto &[value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parseReading(QString::fromUtf8(value)), expected);
    }

    // An unknown query still keeps the reading, so the complaint can name the value that was
    // given.
    CommandLine unknown = parsed({"--inspector", "--reading", "nope/last-7d"});
    ASSERT_TRUE(unknown.reading);
    EXPECT_EQ(unknown.readingComplaint(), QStringLiteral("--reading nope/last-7d: no such query"));
    EXPECT_EQ(parsed({"--inspector", "--reading", "summary"}).readingComplaint(), std::nullopt);
}

TEST(CommandLineEnvironment, FlagsCountOnlyWhenExactlyOne) {
    const std::pair<const char *, bool (*)()> flags[] = {
        {"TARSEL_SEPARATE_INSTANCE", separateInstanceRequested},
        {"TARSEL_FIRST_LAUNCH", firstLaunchForced},
        {"TARSEL_NO_PROMPTS", promptsDisabled},
        {"TARSEL_NO_UPDATES", updatesDisabled},
    };
    // Only the exact value "1" turns a flag on. Unset, empty, "0", "true", "01" and a 1 with
    // surrounding space all leave it off.
    const std::pair<std::optional<std::string>, bool> values[] = {
        {std::nullopt, false}, {"1", true}, {"", false}, {"0", false},
        {"true", false},       {"01", false}, {" 1", false}, {"1 ", false},
    };
    for (const auto &[name, read] : flags) {
        for (const auto &[value, expected] : values) {
            SCOPED_TRACE(std::string(name) + "=" + value.value_or("(unset)"));
            // Each value is set through its own ScopedEnv, made inside the loop body.
            ScopedEnv env;
            env.set(name, value);
            EXPECT_EQ(read(), expected);
        }
    }
}

TEST(CommandLineEnvironment, FirstLaunchAndPrivacyAtStart) {
    {
        ScopedEnv env;
        env.set("TARSEL_FIRST_LAUNCH", std::nullopt);
        // With the variable unset, the result is the opposite of the argument. With it set to "1",
        // the result is true even when the argument is true.
        EXPECT_TRUE(isFirstLaunch(false));
        EXPECT_FALSE(isFirstLaunch(true));
    }
    {
        ScopedEnv env;
        env.set("TARSEL_FIRST_LAUNCH", "1");
        EXPECT_TRUE(isFirstLaunch(true));
    }
    // Privacy at start is on when --privacy is given or the argument is true. It is off only when
    // neither holds.
    EXPECT_TRUE(parsed({"--privacy"}).privacyAtStart(false));
    EXPECT_TRUE(parsed({}).privacyAtStart(true));
    EXPECT_FALSE(parsed({}).privacyAtStart(false));
}

}  // namespace
}  // namespace tarsel
