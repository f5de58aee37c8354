/*
 * Keeps the app's single selection, the TODAY target and the inspector's contents in step, and
 * fetches Core readings through CoreTasks. Selections from the FIELD, TODAY and the LOG all pass
 * through select. It mirrors the choice into the field and the LOG, opens or closes the inspector,
 * and rebuilds it. rebuildInspector shows one of three contents: the selection, enriched later by
 * a Core inspection; the activity reading held in readingState_; or the sources. Each kind of
 * request has its own CoreTask member, and assigning a new task cancels the previous one, so only
 * the latest result of each kind is applied.
 */
#include "app/SelectionAndReadings.hpp"

#include "CoreClient.hpp"
#include "engine/FieldTypes.hpp"
#include "inspector/InspectorController.hpp"
#include "labels/Annotations.hpp"
#include "readings/LogView.hpp"
#include "readings/TodayView.hpp"
#include "view/FieldView.hpp"
#include "window/FieldSplit.hpp"

namespace tarsel {

namespace {

// The return after the switch covers a value outside the four listed kinds.
const char *hitKindName(Hit::Kind kind) {
    switch (kind) {
    case Hit::Kind::disturbance: return "disturbance";
    case Hit::Kind::coupling: return "coupling";
    case Hit::Kind::mass: return "mass";
    case Hit::Kind::stratum: return "stratum";
    }
    return "disturbance";
}

// A reading fetched at most this long ago is shown again without refetching.
constexpr auto freshFor = std::chrono::seconds(60);

}  // namespace

SelectionAndReadings::SelectionAndReadings(Wiring wiring) : w_(std::move(wiring)) {}

bool SelectionAndReadings::inspectorOpen() const { return w_.split->inspectorShown(); }

void SelectionAndReadings::openInspector(bool bySelection) {
    // The flag lets a later deselection close what a selection opened. It is cleared only when the
    // inspector is hidden.
    if (bySelection) inspectorOpenedBySelection_ = true;
    // An opening for a selection keeps nothing in place: the selection is what moves in.
    w_.split->setInspectorShown(true, true, !bySelection);
}

void SelectionAndReadings::closeInspector() { w_.split->setInspectorShown(false, true); }

// Section readings --------------------------------------------------------------------

void SelectionAndReadings::refreshSectionReading() {
    const Section section = w_.section();
    // The FIELD has no section reading to fetch.
    if (section == Section::field) return;
    auto client = w_.client();
    // Without a Core, TODAY shows a placeholder: the fixture explanation, or the feed reading's
    // detail (empty when there is none). The LOG is left as it was.
    if (!client) {
        if (section == Section::today) {
            const auto reading = w_.feedReading();
            w_.today->setPlaceholder(w_.fixtureMode() ? "TODAY and the LOG are read from the Core; the synthetic feed has none."
                                                      : QString::fromStdString(reading ? reading->detail : ""));
        }
        return;
    }
    if (section == Section::today) {
        // Assigning sectionTask_ cancels any earlier TODAY or LOG fetch, so quick section switches
        // apply only the last one.
        sectionTask_ = CoreTask::start(
            this, [client](std::stop_token stop) { return client->today(stop); },
            [this](std::variant<TodayReading, std::string> result) {
                if (result.index() != 0) return;  // errors keep the previous reading
                lastToday_ = std::get<0>(std::move(result));
                // TODAY targets stay disabled once this Core has been found to serve no readings.
                w_.today->setTargetsEnabled(!readingsUnavailable_);
                w_.today->setReading(*lastToday_);
            });
    } else {
        sectionTask_ = CoreTask::start(
            // A big day's reading is sorted where it is fetched, not on the main thread.
            this, [client](std::stop_token stop) { return IndexedLog::of(client->log(stop)); },
            [this](std::variant<IndexedLog, std::string> result) {
                if (result.index() != 0) return;
                w_.log->setReading(std::get<0>(std::move(result)));
                // The new LOG reading is given the current selection again.
                w_.log->selectRun(selected_ ? std::optional(selected_->id) : std::nullopt);
            });
    }
}

// Selection -------------------------------------------------------------------------------

void SelectionAndReadings::select(std::optional<Selected> selected, SelectionOrigin origin) {
    // Both empty or the same id counts as unchanged. The inspector is then not rebuilt, even if
    // the kind or title differs.
    const bool same = (selected_ && selected && selected_->id == selected->id) || (!selected_ && !selected);
    selected_ = std::move(selected);
    // A selection and a TODAY target exclude each other, so selecting drops the target and its
    // reading.
    if (selected_) {
        todayTarget_.reset();
        w_.today->setSelectedTarget(std::nullopt);
        readingState_.reset();
    }
    // A selection that came from the field is not echoed back to it.
    if (origin != SelectionOrigin::field) w_.field->select(selected_ ? std::optional(selected_->id) : std::nullopt);
    w_.log->selectRun(selected_ ? std::optional(selected_->id) : std::nullopt);
    if (selected_) {
        showingSources_ = false;
        // The inspector is opened only when closed, so one the user opened is never marked as
        // opened by a selection.
        if (!inspectorOpen()) openInspector(true);
    } else if (inspectorOpenedBySelection_ && !showingSources_) {
        closeInspector();
    }
    sectionChanged();
    if (!same) rebuildInspector();
}

void SelectionAndReadings::fieldSelected(const std::optional<Hit> &hit) {
    if (!hit) return select(std::nullopt, SelectionOrigin::field);
    const Annotations &annotations = w_.annotations();
    const auto note = annotations.note(hit->id);
    select(Selected{hit->id, hitKindName(hit->kind), annotations.label(*hit), note ? note->rawStatus : std::nullopt},
           SelectionOrigin::field);
}

const std::optional<LogReading> &SelectionAndReadings::lastLog() const { return w_.log->reading(); }

Selected SelectionAndReadings::fromRow(const LogReading::Row &row) const {
    // A row with no field kind is treated as a stratum, and a stopped row carries no status.
    return Selected{row.id, row.inField.value_or("stratum"), row.label,
                    row.stopped ? std::nullopt : std::optional(row.status)};
}

void SelectionAndReadings::todaySelected(const std::string &id) {
    // A LOG row is preferred because it carries the kind, label and status.
    if (const auto &log = lastLog()) {
        for (const auto &row : log->rows)
            if (row.id == id) return select(fromRow(row), SelectionOrigin::today);
    }
    const auto note = w_.annotations().note(id);
    // An entity at world position (0, 0) counts as unplaced and is selected as a stratum. Its
    // title comes from TODAY's failures when listed there, else the id, and its status is always
    // "failed".
    const bool placed = note && (note->wx != 0 || note->wy != 0);
    std::string title = id;
    if (lastToday_)
        for (const auto &failure : lastToday_->failures)
            if (failure.id == id) title = failure.label;
    select(Selected{id, placed ? "disturbance" : "stratum", title, "failed"}, SelectionOrigin::today);
}

void SelectionAndReadings::logSelected(const std::optional<LogReading::Row> &row) {
    select(row ? std::optional(fromRow(*row)) : std::nullopt, SelectionOrigin::log);
}

void SelectionAndReadings::logOpened(const LogReading::Row &row) {
    select(fromRow(row), SelectionOrigin::log);
    w_.selectSection(Section::field);
}

void SelectionAndReadings::todayTarget(std::optional<TodayTarget> target) {
    // A target replaces the selection by clearing the field and LOG directly rather than through
    // select, so the inspector is not closed on the way.
    if (target) {
        if (selected_) {
            selected_.reset();
            w_.field->select(std::nullopt);
            w_.log->selectRun(std::nullopt);
        }
        todayTarget_ = target;
        w_.today->setSelectedTarget(target);
        showingSources_ = false;
        readingState_.reset();
        if (inspectorOpen()) rebuildInspector();
        else openInspector(true);
        return;
    }
    // On clearing: an existing selection is cleared through select; otherwise an inspector opened
    // for the target is closed; otherwise an open inspector is rebuilt.
    const bool hadTarget = todayTarget_.has_value();
    todayTarget_.reset();
    w_.today->setSelectedTarget(std::nullopt);
    readingState_.reset();
    if (selected_) select(std::nullopt, SelectionOrigin::today);
    else if (hadTarget && inspectorOpenedBySelection_) closeInspector();
    else if (inspectorOpen()) rebuildInspector();
}

void SelectionAndReadings::inspectorToggled(bool shown) {
    if (shown) return rebuildInspector();
    // Hiding the inspector ends every mode it was showing, including the TODAY target.
    inspectorOpenedBySelection_ = false;
    showingSources_ = false;
    readingState_.reset();
    todayTarget_.reset();
    w_.today->setSelectedTarget(std::nullopt);
}

void SelectionAndReadings::sectionChanged() {
    bool showInField = false;
    // Show-in-field is offered only outside the FIELD, and only for a mass or an entity with a
    // world position.
    if (selected_ && w_.section() != Section::field) {
        const auto note = w_.annotations().note(selected_->id);
        showInField = note && (note->kind == EntityNote::Kind::mass || note->wx != 0 || note->wy != 0);
    }
    w_.inspector->setShowInField(showInField);
}

// The inspector ------------------------------------------------------------------------------

void SelectionAndReadings::rebuildInspector() {
    auto client = w_.client();
    // The local content is shown at once, and only when it differs from what is shown. A Core
    // inspection, when there is a client, then replaces it.
    if (selected_ && !showingSources_) {
        auto content = selectionContent(selected_->kind, selected_->title, selected_->status,
                                        w_.annotations().note(selected_->id), w_.annotations(), client != nullptr);
        const bool differs = !currentSelection_ || *currentSelection_ != content;
        currentSelection_ = content;
        if (differs) w_.inspector->showContent(InspectorContent(std::move(content)));
        if (client) {
            inspecting_ = CoreTask::start(
                this,
                [client, kind = selected_->kind, id = selected_->id](std::stop_token stop) {
                    return client->inspect(kind, id, stop);
                },
                [this, id = selected_->id](std::variant<std::optional<Inspection>, std::string> result) {
                    // An inspection arriving after the selection changed to another id, or after
                    // it failed or came back empty, is dropped.
                    if (result.index() != 0 || !std::get<0>(result) || !selected_ || selected_->id != id) return;
                    currentSelection_ = selectionContent(*std::get<0>(result));
                    w_.inspector->showContent(InspectorContent(*currentSelection_));
                });
        }
        return;
    }
    // A Core that served no readings is asked again once another one serves.
    if (!selected_ && !showingSources_ && client && (!readingsUnavailable_ || client != readingsClient_))
        return showActivityReading(client);
    // This falls through when sources were asked for, when there is no Core, or when the current
    // Core has served no readings.
    showSourcesContent();
}

void SelectionAndReadings::showSourcesContent() {
    // The cached sources are shown at once. The refreshed list is applied only if the inspector
    // still shows sources when it arrives.
    currentSelection_.reset();
    w_.inspector->showContent(InspectorContent(InspectorContent::Sources{w_.feedReading(), sources_, coreRows(w_.coreFacts())}));
    auto client = w_.client();
    if (!client) return;
    sourcesTask_ = CoreTask::start(
        this, [client](std::stop_token stop) { return client->sources(stop); },
        [this](std::variant<std::vector<SourceEntry>, std::string> result) {
            if (result.index() != 0) return;
            sources_ = std::get<0>(std::move(result));
            if (w_.inspector->content() && w_.inspector->content()->sources())
                w_.inspector->showContent(
                    InspectorContent(InspectorContent::Sources{w_.feedReading(), sources_, coreRows(w_.coreFacts())}));
        });
}

// A target gets its own request, the LOG gets today's breakdown by executor, and anything else
// gets today's summary.
ReadingRequest SelectionAndReadings::defaultRequest(const ReadingState::Origin &origin) {
    if (origin.target) return readingRequest(*origin.target);
    if (origin.section == Section::log) return {ReadingRequest::Query::breakdown, ReadingRequest::Scope::today, std::nullopt, "executor"};
    return {ReadingRequest::Query::summary, ReadingRequest::Scope::today, std::nullopt, std::nullopt};
}

void SelectionAndReadings::showActivityReading(const std::shared_ptr<const CoreClient> &client) {
    // A different Core is given a fresh chance to serve readings.
    if (client != readingsClient_) {
        readingsClient_ = client;
        readingsUnavailable_ = false;
    }
    ReadingState::Origin origin;
    if (todayTarget_) origin.target = todayTarget_;
    else origin.section = w_.section();
    if (!readingState_) {
        const ReadingRequest request = defaultRequest(origin);
        readingState_ = ReadingState{origin, request, request, std::nullopt, std::nullopt};
    } else if (readingState_->origin != origin) {
        // Moving between sections keeps a reading the user navigated to and only moves its origin.
        // Otherwise a new default is built, carrying over the current scope when the origin is a
        // section.
        const bool sections = readingState_->origin.section && origin.section;
        if (sections && readingState_->current != readingState_->base) {
            readingState_->origin = origin;
        } else {
            ReadingRequest request = defaultRequest(origin);
            if (origin.section) request = request.scoped(readingState_->current.scope);
            readingState_ = ReadingState{origin, request, request, std::nullopt, std::nullopt};
        }
    }
    showReadingState();
    // Fresh means the shown reading answers the current request and was fetched no more than 60 s
    // ago.
    const bool fresh = readingState_->reading && readingState_->reading->request == readingState_->current &&
                       readingState_->fetchedAt &&
                       std::chrono::steady_clock::now() - *readingState_->fetchedAt <= freshFor;
    if (!fresh) fetch(readingState_->current);
}

void SelectionAndReadings::showReadingState() {
    currentSelection_.reset();
    w_.inspector->showContent(
        InspectorContent(readingContent(readingState_->origin.target, readingState_->current, readingState_->reading)));
}

void SelectionAndReadings::fetch(const ReadingRequest &request) {
    // A request already in flight is not sent again.
    if (fetching_ == request) return;
    auto client = w_.client();
    if (!client) return;
    fetching_ = request;
    ++readingRequestsSent_;
    readingTask_ = CoreTask::start(
        this, [client, request](std::stop_token stop) { return client->reading(request, true, stop); },
        [this, request](std::variant<std::optional<ActivityReading>, std::string> result) {
            // Clearing on every result lets the same request be retried.
            fetching_.reset();
            if (result.index() == 1) {
                w_.logLine("inspector: reading " + request.resolution() + " failed: " + std::get<1>(result));
                return;
            }
            auto &reading = std::get<0>(result);
            // An empty answer means this Core serves no Activity readings. The state is dropped
            // and TODAY targets are disabled, so the rebuild falls back to the sources.
            if (!reading) {
                readingsUnavailable_ = true;
                w_.logLine("inspector: this Core serves no Activity readings; showing the sources");
                readingState_.reset();
                w_.today->setTargetsEnabled(false);
                rebuildInspector();
                return;
            }
            // A result for a request the user has already navigated away from is discarded.
            if (!readingState_ || reading->request != readingState_->current) return;
            readingState_->reading = std::move(*reading);
            readingState_->fetchedAt = std::chrono::steady_clock::now();
            showReadingState();
        });
}

void SelectionAndReadings::navigate(ReadingRequest request) {
    if (!readingState_ || request == readingState_->current) return;
    readingState_->current = std::move(request);
    // The old reading is cleared before the fetch, so text for the previous request is never shown
    // under the new one.
    readingState_->reading.reset();
    showReadingState();
    fetch(readingState_->current);
}

void SelectionAndReadings::focus(const ReadingRequest &request) { navigate(request); }

void SelectionAndReadings::scope(ReadingRequest::Scope scope) {
    if (readingState_) navigate(readingState_->current.scoped(scope));
}

void SelectionAndReadings::compare() {
    if (readingState_) navigate({ReadingRequest::Query::compare, readingState_->current.scope, std::nullopt, std::nullopt});
}

void SelectionAndReadings::summaryOfA() {
    if (readingState_) navigate({ReadingRequest::Query::summary, readingState_->current.scope, std::nullopt, std::nullopt});
}

void SelectionAndReadings::copy() {
    if (!readingState_ || !readingState_->reading) return;
    // The copied text goes through the annotations' displayed form, not the Core's raw text.
    w_.copyText(QString::fromStdString(w_.annotations().displayed(readingState_->reading->text)));
}

bool SelectionAndReadings::escape() {
    if (!inspectorOpen()) return false;
    // Escape first steps a navigated reading back to its base and reports it handled. Closing the
    // inspector still returns false.
    if (readingState_ && readingState_->current != readingState_->base && !selected_ && !showingSources_) {
        navigate(readingState_->base);
        return true;
    }
    closeInspector();
    return false;
}

void SelectionAndReadings::showSources() {
    // The inspector is opened here without marking it as opened by a selection, so a later
    // deselection does not close it.
    showingSources_ = true;
    if (inspectorOpen()) rebuildInspector();
    else w_.split->setInspectorShown(true, true);
}

}  // namespace tarsel
