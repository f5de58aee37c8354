#pragma once
// One selection and one reading context for the whole window. What is selected in the
// FIELD, in TODAY or in the LOG is the same selection everywhere; a TODAY figure or the
// section itself decides which activity reading the inspector shows; TODAY and the LOG
// are fetched when they are needed. Main thread only; Core requests run as tasks whose
// results are applied only when they were not replaced meanwhile.
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FeedReading.hpp"
#include "app/CoreTask.hpp"
#include "inspector/InspectorContent.hpp"
#include "records/ActivityReading.hpp"
#include "records/LogReading.hpp"
#include "records/ReadingRequest.hpp"
#include "records/SourceEntry.hpp"
#include "records/TodayReading.hpp"
#include "startup/Section.hpp"
#include "startup/TodayTarget.hpp"

namespace tarsel {

class CoreClient;
class FieldView;
class FieldSplit;
class TodayView;
class LogView;
class InspectorController;
class Annotations;
struct Hit;

// What is selected: an entity or run id, its kind ("stratum", "disturbance", …), the
// title shown and the raw status.
struct Selected {
    std::string id;
    std::string kind;
    std::string title;
    std::optional<std::string> status;
    bool operator==(const Selected &) const = default;
};

// The inspector's activity reading: where it comes from, the request that origin gives
// (`base`), the one shown now (`current`, another after a drill-down), and the answer.
struct ReadingState {
    struct Origin {
        std::optional<Section> section;      // a section's default reading
        std::optional<TodayTarget> target;  // or a TODAY figure
        bool operator==(const Origin &) const = default;
    };
    Origin origin;
    ReadingRequest base;
    ReadingRequest current;
    std::optional<ActivityReading> reading;
    std::optional<std::chrono::steady_clock::time_point> fetchedAt;
};

enum class SelectionOrigin { field, today, log };

class SelectionAndReadings : public QObject {
    Q_OBJECT
public:
    // What the coordination needs of the rest of the application.
    struct Wiring {
        FieldView *field = nullptr;
        FieldSplit *split = nullptr;
        TodayView *today = nullptr;
        LogView *log = nullptr;
        InspectorController *inspector = nullptr;
        std::function<std::shared_ptr<const CoreClient>()> client;  // none in fixture mode or before a Core
        std::function<bool()> fixtureMode;
        std::function<std::optional<FeedReading>()> feedReading;
        std::function<const Annotations &()> annotations;
        std::function<Section()> section;
        std::function<void(Section)> selectSection;
        std::function<void(const std::string &)> logLine;  // a line in the shared log
        std::function<CoreFacts()> coreFacts;
        std::function<void(QString)> copyText;  // the clipboard
    };

    explicit SelectionAndReadings(Wiring wiring);

    // The section's own reading (TODAY or the LOG); nothing for the FIELD.
    void refreshSectionReading();
    void select(std::optional<Selected> selected, SelectionOrigin origin);
    void fieldSelected(const std::optional<Hit> &hit);
    void todaySelected(const std::string &id);
    void todayTarget(std::optional<TodayTarget> target);
    void logSelected(const std::optional<LogReading::Row> &row);
    void logOpened(const LogReading::Row &row);
    void inspectorToggled(bool shown);
    void rebuildInspector();
    void showSources();
    // The Escape key in the main window: true when it was used up here.
    bool escape();
    // The section changed: whether the selection can be shown in the FIELD.
    void sectionChanged();

    // Reading navigation from the reading view.
    void focus(const ReadingRequest &request);
    void scope(ReadingRequest::Scope scope);
    void compare();
    void summaryOfA();
    void copy();

    const std::optional<Selected> &selected() const { return selected_; }
    const std::optional<TodayTarget> &target() const { return todayTarget_; }
    const std::optional<ReadingState> &readingState() const { return readingState_; }
    // The LOG's reading, as the view holds it.
    const std::optional<LogReading> &lastLog() const;
    const std::optional<TodayReading> &lastToday() const { return lastToday_; }
    bool showingSources() const { return showingSources_; }
    bool readingsUnavailable() const { return readingsUnavailable_; }
    // Requests sent to the Core for activity readings, for tests.
    int readingRequestsSent() const { return readingRequestsSent_; }

private:
    bool inspectorOpen() const;
    void openInspector(bool bySelection);
    void closeInspector();
    void showActivityReading(const std::shared_ptr<const CoreClient> &client);
    void fetch(const ReadingRequest &request);
    void navigate(ReadingRequest request);
    void showReadingState();
    void showSourcesContent();
    static ReadingRequest defaultRequest(const ReadingState::Origin &origin);
    Selected fromRow(const LogReading::Row &row) const;

    Wiring w_;
    std::optional<Selected> selected_;
    std::optional<InspectorContent::Selection> currentSelection_;
    std::optional<ReadingState> readingState_;
    std::optional<TodayTarget> todayTarget_;
    std::optional<ReadingRequest> fetching_;
    CoreTask readingTask_, inspecting_, sourcesTask_, sectionTask_;
    bool readingsUnavailable_ = false;
    std::shared_ptr<const CoreClient> readingsClient_;
    std::optional<TodayReading> lastToday_;
    std::optional<std::vector<SourceEntry>> sources_;
    bool inspectorOpenedBySelection_ = false;
    bool showingSources_ = false;
    int readingRequestsSent_ = 0;
};

}  // namespace tarsel
