#pragma once
// The host's reading of a landscape document into words: the labels over the FIELD,
// one note per entity for the inspector and the focus leader, the summary counts, and
// in privacy mode the aliases that stand in for machine, project and task names.
// The engine reads the same document for pictures; this reads it for people.
//
// Building never throws and never fails: a document that cannot be read gives the
// empty value. Two deliberate departures from a naive reading of the rules:
//  - aliases are applied in one pass over the original text (longest raw name first at
//    each position), so a short name never matches inside an alias already inserted;
//  - the home folder becomes "~" only as a whole leading path component, and
//    case-sensitively, as paths are on Linux.
#include <QString>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/FieldTypes.hpp"
#include "labels/LabelColor.hpp"

namespace tarsel {

struct FieldLabel {
    struct Style {
        enum class Kind { caption, mass, plinth };
        Kind kind = Kind::mass;
        std::string detail;      // captions: the second line, may be empty
        LabelColor detailColor;  // captions only

        static Style caption(std::string detail, LabelColor detailColor) {
            return {Kind::caption, std::move(detail), detailColor};
        }
        static Style mass() { return {Kind::mass, {}, {}}; }
        static Style plinth() { return {Kind::plinth, {}, {}}; }
        bool operator==(const Style &) const = default;
    };

    std::string id;      // "mass:", "dist:" or "plinth:" + entity id
    std::string entity;
    std::string text;
    LabelColor color;
    Style style;
    double wx = 0, wy = 0;  // anchor in world units
    bool proximityOnly = false;

    bool isCaption() const { return style.kind == Style::Kind::caption; }
    bool operator==(const FieldLabel &) const = default;
};

struct EntityNote {
    enum class Kind { mass, run, session, coupling };
    Kind kind = Kind::run;
    std::string name;
    std::optional<std::string> project;
    std::optional<std::string> task;
    std::optional<std::string> agent;  // "AGENT n" for active runs
    LabelColor projectColor;
    std::optional<std::string> status;  // upper-cased
    LabelColor statusColor;
    std::optional<std::string> rawStatus;
    double wx = 0, wy = 0;
    std::optional<std::string> massId;
    std::optional<double> statusSince;  // ms since 1970
    std::optional<std::string> duration;

    static const char *kindName(Kind kind);

    // Project (or name without one), upper-cased.
    std::string ambientTitle() const;
    // Task, status and duration, the non-empty ones joined by " · "; none when all are empty.
    std::optional<std::string> ambientDetail() const;

    bool operator==(const EntityNote &) const = default;
};

class Annotations {
public:
    // The empty value a view starts with.
    Annotations() = default;
    // `now` in seconds since 1970 (tests); without it the document's "time", else the clock.
    // `homePath` defaults to the user's home folder.
    Annotations(std::string_view document, bool privacyEnabled, std::optional<double> now = std::nullopt,
                std::optional<QString> homePath = std::nullopt);

    const std::vector<FieldLabel> &labels() const { return labels_; }
    const std::map<std::string, EntityNote> &notes() const { return notes_; }
    const std::vector<std::pair<std::string, std::string>> &replacements() const { return replacements_; }
    bool privacyEnabled() const { return privacyEnabled_; }
    int machineCount() const { return machineCount_; }
    int running() const { return running_; }
    int waiting() const { return waiting_; }
    int activeAgentCount() const { return activeAgentCount_; }

    // The text as it may be shown: with privacy on, aliases in place of raw names and a
    // leading home folder as "~"; unchanged otherwise.
    std::string displayed(std::string_view text) const;
    QString displayed(const QString &text) const;

    std::optional<EntityNote> note(const std::string &id) const;
    // The note's name, or the hit's id as displayed when there is no note.
    std::string label(const Hit &hit) const;
    std::optional<std::string> machineName(const std::optional<std::string> &id) const;

    // "42S", "10M", "1H 2M", "1D 1H" for whole seconds.
    static std::string durationText(long long seconds);

private:
    std::vector<FieldLabel> labels_;
    std::map<std::string, EntityNote> notes_;
    std::vector<std::pair<std::string, std::string>> replacements_;
    std::vector<std::pair<QString, QString>> aliases_;  // replacements_, ready for matching
    QString home_;
    bool privacyEnabled_ = false;
    int machineCount_ = 0, running_ = 0, waiting_ = 0, activeAgentCount_ = 0;
};

}  // namespace tarsel
