/*
 * Builds the values the inspector displays. These are selection summaries, either from local
 * annotations or from the Core's own Inspection, plus rows describing the Core process and each
 * source, and the heading for an activity reading. Each builder is a pure function of its
 * arguments and returns fresh data, which callers can compare with operator== to detect changes.
 */
#include "inspector/InspectorContent.hpp"

#include <QDateTime>
#include <QDir>
#include <cmath>

#include "records/ReadingRequest.hpp"

namespace tarsel {

InspectorContent::Selection selectionContent(const std::string &kind, const std::string &title,
                                             const std::optional<std::string> &status,
                                             const std::optional<EntityNote> &note, const Annotations &annotations,
                                             bool coreClient) {
    InspectorContent::Selection out;
    // The first matching branch wins: a note's kind comes first, then the item kind, then the
    // status. Anything left over falls back to RUN.
    if (note && note->kind == EntityNote::Kind::mass) out.eyebrow = "SELECTED · MACHINE";
    else if (note && note->kind == EntityNote::Kind::coupling) out.eyebrow = "SELECTED · TRANSFER";
    else if (kind == "stratum") out.eyebrow = "SELECTED · RUN";
    else if (status == "running" || status == "waiting") out.eyebrow = "SELECTED · PROCESS";
    else out.eyebrow = "SELECTED · RUN";

    std::vector<Inspection::Row> rows;
    // Absent values add no row, so groups list only what is known.
    auto add = [&rows](std::string key, const std::optional<std::string> &value,
                       std::optional<std::string> tone = std::nullopt) {
        if (value) rows.push_back({std::move(key), *value, std::move(tone), std::nullopt});
    };
    auto upper = [](const std::optional<std::string> &text) -> std::optional<std::string> {
        return text ? std::optional(unicodeUpper(*text)) : std::nullopt;
    };
    if (note && note->kind == EntityNote::Kind::run) {
        add("PROJECT", upper(note->project));
        add("AGENT", note->agent);
        add("MACHINE", upper(annotations.machineName(note->massId)));
    }
    // The raw status doubles as the row's tone, while the shown value is upper-cased.
    add("STATE", upper(status), status);
    if (note) {
        add("ELAPSED", note->duration);
        // Outside what a date can hold the time is left out rather than made up.
        if (note->statusSince && std::isfinite(*note->statusSince) && std::abs(*note->statusSince) < 8.64e15) {
            const QTime time = QDateTime::fromMSecsSinceEpoch(std::int64_t(*note->statusSince)).toLocalTime().time();
            add("SINCE", QString::asprintf("%02d:%02d:%02d", time.hour(), time.minute(), time.second()).toStdString());
        }
    }
    // The group is dropped entirely when no row was added.
    if (!rows.empty()) out.groups.push_back({"SHAPES FIELD", false, std::move(rows)});
    if (!coreClient)
        out.groups.push_back({"METADATA — DOES NOT SHAPE FIELD",
                              true,
                              {{"SOURCE", "synthetic — no core", "absent",
                                "A deterministic landscape: there is no Core to ask."}}});

    // The title comes from the first of these that exists: the note's task, then its project, then
    // the annotated display name of the title.
    if (note && note->task) out.title = unicodeUpper(*note->task);
    else if (note && note->project) out.title = unicodeUpper(*note->project);
    else out.title = unicodeUpper(annotations.displayed(title));
    out.state = status ? unicodeUpper(*status) : std::string();
    out.status = status;
    return out;
}

InspectorContent::Selection selectionContent(const Inspection &inspection) {
    // The values are listed in the same order as Selection's members, so reordering those members
    // would break this.
    return {inspection.eyebrow, inspection.title,   inspection.state.text, inspection.state.status,
            inspection.groups,  inspection.failure, inspection.reveal};
}

std::string abbreviatedHome(const std::string &path, const QString &home) {
    const std::string prefix = QDir::cleanPath(home).toStdString();
    // An empty or root home folder would match every path, so no abbreviation is done.
    if (prefix.empty() || prefix == "/" || prefix == ".") return path;
    if (path == prefix) return "~";
    // The '/' check keeps "/home/u" from matching "/home/user". For example, "/home/u/x" becomes
    // "~/x".
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/')
        return "~" + path.substr(prefix.size());
    return path;
}

std::vector<Inspection::Row> coreRows(const CoreFacts &facts) {
    if (!facts.supervised) return {{"CORE", "none — synthetic feed", "absent", std::nullopt}};
    std::vector<Inspection::Row> rows;
    if (facts.health) {
        rows.push_back({"VERSION", facts.health->version, std::nullopt, std::nullopt});
        // The process counts as ours only when the pid this app launched equals the pid the health
        // answer reports.
        const bool ours = facts.launchedPid && *facts.launchedPid == facts.health->pid;
        rows.push_back({"PROCESS", "pid " + std::to_string(facts.health->pid) + " · " + (ours ? "this app's" : "attached"),
                        std::nullopt, std::nullopt});
        if (facts.health->store) {
            // With privacy on, fixed words replace the paths. Otherwise the full path goes in the
            // row's last field beside its abbreviated form.
            if (facts.privacy) rows.push_back({"STORE", "LOCAL STORE", std::nullopt, std::nullopt});
            else rows.push_back({"STORE", abbreviatedHome(*facts.health->store, facts.home), std::nullopt, *facts.health->store});
        }
    }
    if (facts.privacy) rows.push_back({"LOG", "LOCAL LOG", std::nullopt, std::nullopt});
    else rows.push_back({"LOG", abbreviatedHome(facts.logPath, facts.home), std::nullopt, facts.logPath});
    return rows;
}

Inspection::Row sourceRow(const SourceEntry &entry) {
    if (entry.presence == "failed") {
        std::vector<std::string> notes;
        if (entry.error) notes.push_back(*entry.error);
        // The notes are joined with " · ", for example "timeout · 3 rounds in a row · /x". A
        // failure count of zero is omitted.
        if (entry.consecutiveFailures >= 1) notes.push_back(std::to_string(entry.consecutiveFailures) + " rounds in a row");
        if (entry.origin) notes.push_back(*entry.origin);
        std::optional<std::string> note;
        for (const std::string &piece : notes) note = note ? *note + " · " + piece : piece;
        return {"FAILING", entry.id, "failed", note};
    }
    if (entry.presence == "observing") return {"OBSERVING", entry.id, std::nullopt, entry.origin};
    if (entry.presence == "installed-no-data")
        return {"NO DATA", entry.id, "absent",
                entry.origin ? std::optional("Installed at " + *entry.origin + "; nothing to read yet.") : std::nullopt};
    // Any other presence value is shown as ABSENT.
    return {"ABSENT", entry.id, "absent",
            entry.origin ? std::optional("Not installed: nothing at " + *entry.origin + ".") : std::nullopt};
}

ReadingContent readingContent(std::optional<TodayTarget> target, const ReadingRequest &current,
                              const std::optional<ActivityReading> &reading) {
    ReadingContent out;
    if (target) {
        switch (*target) {
        case TodayTarget::workShape:
        case TodayTarget::byModel:
        // These three targets are sections. Every other target is a single readout.
        case TodayTarget::notAvailable: out.head = "SELECTED · SECTION"; break;
        default: out.head = "SELECTED · READOUT"; break;
        }
        out.title = word(*target).toStdString();
    } else {
        out.head = "PERIOD · NOTHING SELECTED";
        // Any scope other than last7d is titled TODAY.
        out.title = current.scope == ReadingRequest::Scope::last7d ? "LAST 7D" : "TODAY";
    }
    out.request = current;
    if (reading && reading->request == current) out.reading = reading;
    return out;
}

}  // namespace tarsel
