#pragma once
// What the inspector shows: a selection (an entity or run), the sources, or an
// activity reading; and the builders the controller makes them with.
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FeedReading.hpp"
#include "labels/Annotations.hpp"
#include "readings/ReadingView.hpp"
#include "records/CoreHealth.hpp"
#include "records/Inspection.hpp"
#include "records/SourceEntry.hpp"
#include "startup/TodayTarget.hpp"

namespace tarsel {

struct InspectorContent {
    struct Selection {
        std::string eyebrow;  // e.g. "SELECTED · RUN"
        std::string title;
        std::string state;    // may be empty
        std::optional<std::string> status;  // colours the state line
        std::vector<Inspection::Group> groups;
        std::optional<std::string> failure;
        std::optional<std::string> reveal;  // a path the main chip may reveal
        bool operator==(const Selection &) const = default;
    };

    struct Sources {
        std::optional<FeedReading> reading;
        std::optional<std::vector<SourceEntry>> entries;  // absent until a list arrived
        std::vector<Inspection::Row> core;
        bool operator==(const Sources &) const = default;
    };

    InspectorContent(Selection selection) : value(std::move(selection)) {}
    InspectorContent(Sources sources) : value(std::move(sources)) {}
    InspectorContent(ReadingContent reading) : value(std::move(reading)) {}

    std::variant<Selection, Sources, ReadingContent> value;

    const Selection *selection() const { return std::get_if<Selection>(&value); }
    const Sources *sources() const { return std::get_if<Sources>(&value); }
    const ReadingContent *reading() const { return std::get_if<ReadingContent>(&value); }

    bool operator==(const InspectorContent &) const = default;
};

// The selection as the controller knows it before the Core has answered: the selected
// item's kind ("stratum", "disturbance", ...), title and raw status, and the
// annotations' note for its id. `coreClient`: whether the feed has a Core to ask.
InspectorContent::Selection selectionContent(const std::string &kind, const std::string &title,
                                             const std::optional<std::string> &status,
                                             const std::optional<EntityNote> &note, const Annotations &annotations,
                                             bool coreClient);
// The selection as the Core explains it.
InspectorContent::Selection selectionContent(const Inspection &inspection);

// What the sources content says about the Core process.
struct CoreFacts {
    bool supervised = false;                // false in fixture mode
    std::optional<CoreHealth> health;       // the feed's last health answer
    std::optional<std::int64_t> launchedPid;  // the Core this app launched itself
    std::string logPath;                    // the supervisor's log file
    bool privacy = false;
    QString home;                           // the home folder to abbreviate as "~"
};
std::vector<Inspection::Row> coreRows(const CoreFacts &facts);

// The row the sources group shows for one source.
Inspection::Row sourceRow(const SourceEntry &entry);

// The reading content for a TODAY figure, or (without one) for the section's period.
// The reading is kept only when it answers exactly `current`.
ReadingContent readingContent(std::optional<TodayTarget> target, const ReadingRequest &current,
                              const std::optional<ActivityReading> &reading);

// `path` with a leading `home` folder written as "~".
std::string abbreviatedHome(const std::string &path, const QString &home);

}  // namespace tarsel
