#pragma once
// What the process is told from outside before it starts: the command line, read once
// into plain values, and the few environment flags. Parsing never fails and never
// prints; values the caller must complain about are kept with their text.
//
// Options are whole arguments spelled exactly; a flag counts wherever it appears; an
// option's value is the argument right after its first occurrence (none when it is
// last). The program path (first argument) is never an option.
//
// Numbers: besides "parses as a number", only finite values count. A window size
// that is not finite or not positive is ignored; one below the window's minimum is
// raised to 640 × 400. A zoom that is not finite or not positive is ignored. A
// capture delay below 0 or not finite gives the default 5 s.
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

#include "records/ReadingRequest.hpp"
#include "startup/Section.hpp"
#include "startup/TodayTarget.hpp"

namespace tarsel {

// How the application gets its landscape. Resolved from the arguments whenever it is
// needed, never stored.
struct AppMode {
    enum class Kind { live, fixture };
    Kind kind = Kind::live;
    // live: the explicit Core address, if any.
    std::optional<QUrl> coreUrl;
    // fixture: the document's path; none means the bundled busy day.
    std::optional<QString> fixturePath;

    static AppMode live(std::optional<QUrl> url = std::nullopt) { return {Kind::live, std::move(url), {}}; }
    static AppMode fixture(std::optional<QString> path = std::nullopt) {
        return {Kind::fixture, {}, std::move(path)};
    }
    bool isLive() const { return kind == Kind::live; }
    bool operator==(const AppMode &) const = default;
};

// `--fixture` first (its value only when present and not an option), else
// `--core-url` (its value only when it is a URL with a scheme and a host), else live.
AppMode resolveMode(const QStringList &arguments);

// Any argument after the program path beginning with "--": no hand-off, no
// notification prompt, no update controller.
bool anyDoubleDash(const QStringList &arguments);

struct WindowSize {
    double width = 0;
    double height = 0;
    bool operator==(const WindowSize &) const = default;
};

inline constexpr WindowSize kMinimumWindowSize{640, 400};
inline constexpr double kDefaultCaptureDelay = 5.0;

struct TodayChoice {
    QString name;
    std::optional<TodayTarget> target;  // none: no such readout
    bool operator==(const TodayChoice &) const = default;
};

struct ReadingChoice {
    QString value;
    std::optional<ReadingRequest> request;  // none: no such query
    bool operator==(const ReadingChoice &) const = default;
};

// Splits "query/scope/focus/by": an unknown query gives no request; the scope is
// last7d only for "last-7d"; empty or missing focus and by stay absent.
std::optional<ReadingRequest> parseReading(const QString &value);

struct CommandLine {
    QStringList arguments;

    bool privacy = false;
    std::optional<WindowSize> window;
    std::optional<Section> view;
    std::optional<QString> exportGlyphs;

    // The scripted run.
    std::optional<double> zoom;
    std::optional<QString> select;
    bool toggleInspector = false;
    bool returnToField = false;
    bool sources = false;
    bool about = false;
    bool openInBrowser = false;
    bool addDisplay = false;
    bool pressEscape = false;
    bool inspector = false;
    bool selectTodayGiven = false;  // the flag, with or without a name
    std::optional<TodayChoice> selectToday;
    // Kept only when `--inspector` or `--select-today` is given.
    std::optional<QString> press;
    std::optional<ReadingChoice> reading;
    bool close = false;
    std::optional<QString> capture;
    double captureDelay = kDefaultCaptureDelay;
    bool quitAfterCapture = false;

    static CommandLine parse(const QStringList &arguments);

    AppMode mode() const { return resolveMode(arguments); }
    bool anyDoubleDash() const { return tarsel::anyDoubleDash(arguments); }
    // The step at 1.5 s that chooses a TODAY target or opens the inspector.
    bool inspectorStep() const { return inspector || selectTodayGiven; }
    // "--select-today NAME: no such readout" for an unknown name.
    std::optional<QString> selectTodayComplaint() const;
    // "--reading VALUE: no such query" for an unknown query.
    std::optional<QString> readingComplaint() const;
    // Privacy for this run: the flag, else the stored preference.
    bool privacyAtStart(bool storedPreference) const { return privacy || storedPreference; }
};

// Whole-argument lookups (the program path excluded), for options read elsewhere.
bool hasOption(const QStringList &arguments, const QString &option);
std::optional<QString> optionValue(const QStringList &arguments, const QString &option);

// Environment flags count only when exactly "1".
bool separateInstanceRequested();  // TARSEL_SEPARATE_INSTANCE
bool firstLaunchForced();          // TARSEL_FIRST_LAUNCH
bool promptsDisabled();            // TARSEL_NO_PROMPTS
bool updatesDisabled();            // TARSEL_NO_UPDATES

// A first launch: never launched before, or forced by TARSEL_FIRST_LAUNCH.
inline bool isFirstLaunch(bool launchedBefore) { return !launchedBefore || firstLaunchForced(); }

}  // namespace tarsel
