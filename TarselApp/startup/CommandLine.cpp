/*
 * Reads the process's arguments once into a CommandLine of plain values, plus the app mode, the
 * inspector's reading request and a few environment flags. Every lookup goes through hasOption and
 * optionValue, which skip the program path and match whole arguments. Numbers pass through
 * number(), and then a range check per option. Anything the caller must report, such as an unknown
 * --select-today name or an unknown --reading query, is kept next to its text so that the
 * complaint methods can build the message later.
 */
#include "startup/CommandLine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tarsel {

namespace {

// A view, not a QString: anyDoubleDash may run before main().
constexpr QLatin1StringView kDoubleDash("--");

// QString::toDouble forgives surrounding blanks; a number on the command line may not.
std::optional<double> number(const QString &text) {
    if (text.isEmpty() || text.trimmed() != text) return std::nullopt;
    bool ok = false;
    double value = text.toDouble(&ok);
    if (!ok) return std::nullopt;
    return value;
}

// Parse success alone is not relied on for finiteness; each caller adds its own range check on top
// of this one.
bool finitePositive(double value) { return std::isfinite(value) && value > 0; }

std::optional<WindowSize> windowSize(const QString &value) {
    std::vector<double> numbers;
    // Pieces that do not parse as numbers are dropped, so only the count of numeric pieces
    // decides; "1280x800" gives [1280, 800].
    for (const QString &piece : value.split(QLatin1Char('x'), Qt::SkipEmptyParts))
        if (auto n = number(piece)) numbers.push_back(*n);
    // Exactly two numbers are needed; "1280" or "1280x800x2" gives no window size.
    if (numbers.size() != 2) return std::nullopt;
    if (!finitePositive(numbers[0]) || !finitePositive(numbers[1])) return std::nullopt;
    // Each side is raised separately: "500x900" becomes 640 × 900.
    return WindowSize{std::max(numbers[0], kMinimumWindowSize.width),
                      std::max(numbers[1], kMinimumWindowSize.height)};
}

bool envFlag(const char *name) {
    const char *value = std::getenv(name);
    return value && std::strcmp(value, "1") == 0;
}

}  // namespace

bool hasOption(const QStringList &arguments, const QString &option) {
    // The search starts at index 1, so an argument equal to the option in the program-path slot
    // never counts; a miss gives -1.
    return arguments.indexOf(option, 1) >= 1;
}

std::optional<QString> optionValue(const QStringList &arguments, const QString &option) {
    qsizetype at = arguments.indexOf(option, 1);
    // An option given as the last argument has no value: {"tarsel", "--zoom"} gives at = 1 and
    // size 2, so none.
    if (at < 1 || at + 1 >= arguments.size()) return std::nullopt;
    return arguments[at + 1];
}

AppMode resolveMode(const QStringList &arguments) {
    // --fixture wins whenever it appears, even beside a valid --core-url.
    if (hasOption(arguments, QStringLiteral("--fixture"))) {
        auto path = optionValue(arguments, QStringLiteral("--fixture"));
        // A following argument that starts with "--" is the next option rather than a path, so the
        // path is dropped and the fixture mode gets none.
        if (path && path->startsWith(kDoubleDash)) path.reset();
        return AppMode::fixture(path);
    }
    if (auto value = optionValue(arguments, QStringLiteral("--core-url"))) {
        QUrl url(*value, QUrl::StrictMode);
        // A value without a scheme or host, such as "/tmp/core", falls through to the default live
        // mode rather than failing.
        if (url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty()) return AppMode::live(url);
    }
    return AppMode::live();
}

bool anyDoubleDash(const QStringList &arguments) {
    // Clamping the start to the size keeps begin() + 1 in range for an empty list.
    return std::any_of(arguments.begin() + std::min<qsizetype>(1, arguments.size()), arguments.end(),
                       [](const QString &argument) { return argument.startsWith(kDoubleDash); });
}

std::optional<ReadingRequest> parseReading(const QString &value) {
    // split always yields at least one part, so parts[0] exists even for an empty value; parts
    // past the fourth are ignored.
    const QStringList parts = value.split(QLatin1Char('/'));
    auto query = ReadingRequest::queryNamed(parts[0].toStdString());
    if (!query) return std::nullopt;
    ReadingRequest request;
    request.query = *query;
    // Any second part other than exactly "last-7d", including a typo, gives today;
    // "Q/last-7d//model" gives last7d, no focus and by "model".
    request.scope = parts.size() > 1 && parts[1] == QStringLiteral("last-7d") ? ReadingRequest::Scope::last7d
                                                                              : ReadingRequest::Scope::today;
    if (parts.size() > 2 && !parts[2].isEmpty()) request.focus = parts[2].toStdString();
    if (parts.size() > 3 && !parts[3].isEmpty()) request.by = parts[3].toStdString();
    return request;
}

CommandLine CommandLine::parse(const QStringList &arguments) {
    CommandLine line;
    line.arguments = arguments;
    auto has = [&](const char *option) { return hasOption(arguments, QString::fromLatin1(option)); };
    auto value = [&](const char *option) { return optionValue(arguments, QString::fromLatin1(option)); };

    line.privacy = has("--privacy");
    if (auto text = value("--window")) line.window = windowSize(*text);
    // Upper-casing first lets "--view today" match the word TODAY.
    if (auto text = value("--view")) line.view = sectionNamed(text->toUpper());
    line.exportGlyphs = value("--export-glyphs");

    if (auto text = value("--zoom"))
        if (auto n = number(*text); n && finitePositive(*n)) line.zoom = n;
    line.select = value("--select");
    line.toggleInspector = has("--toggle-inspector");
    line.returnToField = has("--return-to-field");
    line.sources = has("--sources");
    line.about = has("--about");
    line.openInBrowser = has("--open-in-browser");
    line.addDisplay = has("--add-display");
    line.pressEscape = has("--press-escape");
    line.inspector = has("--inspector");
    // The flag is recorded even when no name follows; a name is taken only when an argument
    // follows it.
    line.selectTodayGiven = has("--select-today");
    if (auto name = value("--select-today")) line.selectToday = TodayChoice{*name, todayTargetNamed(*name)};
    // --press and --reading are read only when --inspector or --select-today is present, so
    // otherwise they stay absent.
    if (line.inspectorStep()) {
        line.press = value("--press");
        if (auto text = value("--reading")) line.reading = ReadingChoice{*text, parseReading(*text)};
    }
    line.close = has("--close");
    line.capture = value("--capture");
    if (auto text = value("--capture-delay"))
        if (auto n = number(*text); n && std::isfinite(*n) && *n >= 0) line.captureDelay = *n;
    line.quitAfterCapture = has("--quit-after-capture");
    return line;
}

std::optional<QString> CommandLine::selectTodayComplaint() const {
    // No complaint when the option was absent or its name resolved; only a given but unknown name
    // produces one.
    if (!selectToday || selectToday->target) return std::nullopt;
    return QStringLiteral("--select-today ") + selectToday->name + QStringLiteral(": no such readout");
}

std::optional<QString> CommandLine::readingComplaint() const {
    // Same rule as selectTodayComplaint, here for a --reading value whose query is unknown.
    if (!reading || reading->request) return std::nullopt;
    return QStringLiteral("--reading ") + reading->value + QStringLiteral(": no such query");
}

bool separateInstanceRequested() { return envFlag("TARSEL_SEPARATE_INSTANCE"); }
bool firstLaunchForced() { return envFlag("TARSEL_FIRST_LAUNCH"); }
bool promptsDisabled() { return envFlag("TARSEL_NO_PROMPTS"); }
bool updatesDisabled() { return envFlag("TARSEL_NO_UPDATES"); }

}  // namespace tarsel
