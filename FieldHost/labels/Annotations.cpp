/*
 * Reads a landscape JSON document once, in the constructor, into labels, per-entity notes keyed by
 * id, and summary counts. The steps run in a set order. Privacy aliases come first, because
 * displayed(), used by every later step, reads aliases_. Masses come before couplings, which look
 * up machine names by mass id. Disturbances and couplings come before strata, which skip any id
 * that already has a note. A document that fails to parse, or whose root is not an object, leaves
 * every member at its empty value. Afterwards, only the const accessors and lookups read the
 * result.
 */
#include "labels/Annotations.hpp"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarsel {
namespace {

std::string utf8(const QString &text) { return text.toUtf8().toStdString(); }
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Each member reader returns an empty string, 0 or nullopt when the key is missing or holds
// another type.
QString textMember(const QJsonObject &object, const char *key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}
double numberMember(const QJsonObject &object, const char *key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isDouble() ? value.toDouble() : 0.0;
}
std::optional<double> optionalNumber(const QJsonObject &object, const char *key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble()) return std::nullopt;
    return value.toDouble();
}
// Array elements that are not objects are skipped.
std::vector<QJsonObject> objects(const QJsonObject &root, const char *key) {
    std::vector<QJsonObject> out;
    const QJsonValue value = root.value(QLatin1String(key));
    if (!value.isArray()) return out;
    const QJsonArray array = value.toArray();
    out.reserve(std::size_t(array.size()));
    for (const QJsonValue &item : array)
        if (item.isObject()) out.push_back(item.toObject());
    return out;
}

// Whole part of a number, or 0 when it is not finite or beyond a 64-bit integer.
long long wholeOrZero(double value) {
    if (!std::isfinite(value)) return 0;
    const double whole = std::trunc(value);
    // Bounds of ±2^63 keep the cast defined; exactly 2^63 is already out of range.
    if (whole < -9.2233720368547758e18 || whole >= 9.2233720368547758e18) return 0;
    return static_cast<long long>(whole);
}

// Failed runs count as active alongside running and waiting ones.
bool isActive(const QString &status) {
    return status == u"running" || status == u"waiting" || status == u"failed";
}

// "projectLabel" trimmed, else "label" up to its first " · TURN ", then up to its first " · RUN ".
QString projectLabelOf(const QJsonObject &object) {
    const QString project = textMember(object, "projectLabel").trimmed();
    if (!project.isEmpty()) return project;
    QString label = textMember(object, "label");
    // Cuts at " · TURN " first, then " · RUN ": "app · RUN 3 · TURN 2" becomes "app · RUN 3", then
    // "app".
    for (const char16_t *cut : {u" · TURN ", u" · RUN "}) {
        const qsizetype at = label.indexOf(cut);
        if (at >= 0) label.truncate(at);
    }
    return label;
}

qsizetype characterCount(const QString &text) {
    // Counts grapheme clusters, so a base letter with a combining mark counts as one character.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() >= 0) ++count;
    return count;
}

std::optional<std::string> nonEmpty(const QString &text) {
    if (text.isEmpty()) return std::nullopt;
    return utf8(text);
}

std::string joined(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &part : parts) {
        // Empty parts are skipped, so no doubled or dangling separators appear.
        if (part.empty()) continue;
        if (!out.empty()) out += " · ";
        out += part;
    }
    return out;
}

}  // namespace

const char *EntityNote::kindName(Kind kind) {
    switch (kind) {
    case Kind::mass: return "mass";
    case Kind::run: return "run";
    case Kind::session: return "session";
    case Kind::coupling: return "coupling";
    }
    // Reached only for a value outside the enum.
    return "run";
}

// Upper-cases through QString so non-ASCII letters are converted too.
std::string EntityNote::ambientTitle() const { return utf8(qs(project ? *project : name).toUpper()); }

std::optional<std::string> EntityNote::ambientDetail() const {
    std::string detail = joined({task.value_or(""), status.value_or(""), duration.value_or("")});
    if (detail.empty()) return std::nullopt;
    return detail;
}

std::string Annotations::durationText(long long s) {
    // Negative spans show as "0S". Minutes appear after hours only for a whole minute: 3725 gives
    // "1H 2M", 3659 gives "1H". Hours after days work alike: 90000 gives "1D 1H".
    if (s < 0) s = 0;
    const auto n = [](long long v) { return std::to_string(v); };
    if (s < 60) return n(s) + "S";
    if (s < 3600) return n(s / 60) + "M";
    if (s < 86400) {
        std::string text = n(s / 3600) + "H";
        if (s % 3600 > 59) text += " " + n(s % 3600 / 60) + "M";
        return text;
    }
    std::string text = n(s / 86400) + "D";
    if (s % 86400 > 3599) text += " " + n(s % 86400 / 3600) + "H";
    return text;
}

Annotations::Annotations(std::string_view document, bool privacyEnabled, std::optional<double> now,
                         std::optional<QString> homePath)
    : home_(homePath ? *homePath : QDir::homePath()), privacyEnabled_(privacyEnabled) {
    while (home_.size() > 1 && home_.endsWith(u'/')) home_.chop(1);

    QJsonParseError error{};
    const QJsonDocument json =
        QJsonDocument::fromJson(QByteArray(document.data(), qsizetype(document.size())), &error);
    // A parse error or a non-object root returns with everything empty; no exception escapes.
    if (error.error != QJsonParseError::NoError || !json.isObject()) return;
    QJsonObject root = json.object();
    // Accepts the landscape object itself or a wrapper holding it under "landscape".
    if (root.value(QLatin1String("landscape")).isObject()) root = root.value(QLatin1String("landscape")).toObject();

    const auto masses = objects(root, "masses");
    const auto disturbances = objects(root, "disturbances");
    const auto plinths = objects(root, "plinths");
    const auto strata = objects(root, "strata");
    const auto couplings = objects(root, "couplings");

    // A given `now` in seconds becomes milliseconds; the document's "time" is taken as already in
    // milliseconds.
    double nowMs = 0;
    if (now) nowMs = *now * 1000;
    else if (auto time = optionalNumber(root, "time")) nowMs = *time;
    else nowMs = double(QDateTime::currentMSecsSinceEpoch());

    if (privacyEnabled_) {
        QSet<QString> seen;
        std::vector<std::pair<QString, QString>> pairs;
        // Numbers names per group in first-seen order, comparing case-insensitively across all
        // groups. Masses "box", "Box", "srv" give MACHINE 1 and MACHINE 2, and a project spelled
        // like a machine gets no alias of its own.
        const auto group = [&](const char *word, const std::vector<QString> &names) {
            int n = 0;
            for (const QString &name : names) {
                if (name.isEmpty()) continue;
                const QString key = name.toLower();
                if (seen.contains(key)) continue;
                seen.insert(key);
                pairs.emplace_back(name, QStringLiteral("%1 %2").arg(QLatin1String(word)).arg(++n));
            }
        };
        std::vector<QString> names;
        for (const auto &mass : masses) names.push_back(textMember(mass, "name").trimmed());
        group("MACHINE", names);
        names.clear();
        for (const auto *list : {&disturbances, &plinths, &strata})
            for (const auto &object : *list) names.push_back(projectLabelOf(object));
        group("PROJECT", names);
        names.clear();
        for (const auto *list : {&disturbances, &plinths, &strata})
            for (const auto &object : *list) names.push_back(textMember(object, "taskLabel").trimmed());
        group("TASK", names);

        std::vector<qsizetype> lengths;
        for (const auto &pair : pairs) lengths.push_back(characterCount(pair.first));
        std::vector<std::size_t> order(pairs.size());
        std::iota(order.begin(), order.end(), 0);
        // Longest names first, counted in characters; the stable sort keeps group order on ties.
        // displayed() takes the first alias that matches, so at any position a longer raw name
        // beats a shorter one it contains.
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return lengths[a] > lengths[b]; });
        for (auto i : order) {
            aliases_.push_back(pairs[i]);
            replacements_.emplace_back(utf8(pairs[i].first), utf8(pairs[i].second));
        }
    }

    // Masses.
    double highest = -INFINITY;
    // Every mass tied at the highest prominence gets the brighter 0.92 ink.
    for (const auto &mass : masses) highest = std::max(highest, numberMember(mass, "prominence"));
    std::map<std::string, std::string> machineNames;
    for (const auto &mass : masses) {
        const std::string id = utf8(textMember(mass, "id"));
        // Relies on aliases_ already being built above.
        const QString name = displayed(textMember(mass, "name"));
        const double x = numberMember(mass, "x"), y = numberMember(mass, "y");
        FieldLabel label;
        label.id = "mass:" + id;
        label.entity = id;
        label.text = utf8(name.toUpper());
        label.color = LabelColor::ink(numberMember(mass, "prominence") >= highest ? 0.92 : 0.84);
        label.style = FieldLabel::Style::mass();
        label.wx = x;
        // World y points down, so the label sits 26 units below the mass's extent.
        label.wy = y + numberMember(mass, "extentY") + 26;
        labels_.push_back(std::move(label));

        EntityNote note;
        note.kind = EntityNote::Kind::mass;
        note.name = utf8(name);
        note.projectColor = LabelColor::ink(0.92);
        note.statusColor = LabelColor::ink(0.7);
        note.wx = x;
        note.wy = y;
        note.massId = id;
        // Notes share one map for all kinds; a later entity with the same id replaces the earlier
        // note.
        notes_[id] = std::move(note);
        machineNames[id] = utf8(name);
    }
    machineCount_ = int(masses.size());

    // Disturbances: agents are numbered over the active ones in id order.
    std::vector<std::string> activeIds;
    for (const auto &disturbance : disturbances)
        if (isActive(textMember(disturbance, "status"))) activeIds.push_back(utf8(textMember(disturbance, "id")));
    // Sorting makes the numbering independent of document order; with duplicate ids, emplace keeps
    // the first number.
    std::sort(activeIds.begin(), activeIds.end());
    std::map<std::string, int> agentNumbers;
    for (std::size_t i = 0; i < activeIds.size(); ++i) agentNumbers.emplace(activeIds[i], int(i + 1));

    for (const auto &disturbance : disturbances) {
        const std::string id = utf8(textMember(disturbance, "id"));
        const QString status = textMember(disturbance, "status");
        const QString rawProject = projectLabelOf(disturbance);
        const QString project = displayed(rawProject);
        const QString rawTask = textMember(disturbance, "taskLabel").trimmed();
        const std::optional<QString> task =
            rawTask.isEmpty() ? std::nullopt : std::optional<QString>(displayed(rawTask));
        const QString name = task ? *task : displayed(textMember(disturbance, "label"));
        const std::optional<double> since = optionalNumber(disturbance, "statusSince");
        std::optional<std::string> duration;
        // Elapsed time is floored at zero and passed through wholeOrZero, so a NaN or huge gap
        // shows as "0S".
        if (since) duration = durationText(wholeOrZero(std::max(0.0, (nowMs - *since) / 1000)));

        if (status == u"running") ++running_;
        if (status == u"waiting") ++waiting_;
        const bool active = isActive(status);
        if (active) ++activeAgentCount_;

        const std::string rawProjectText = utf8(rawProject);
        const std::string upperStatus = utf8(status.toUpper());
        const LabelColor projectColor = LabelColor::project(rawProjectText);
        const LabelColor statusColor = LabelColor::status(utf8(status));
        std::optional<std::string> agent;
        if (active) agent = "AGENT " + std::to_string(agentNumbers[id]);

        EntityNote note;
        note.kind = EntityNote::Kind::run;
        note.name = utf8(name);
        note.project = nonEmpty(project);
        if (task) note.task = utf8(*task);
        note.agent = agent;
        note.projectColor = projectColor;
        note.status = nonEmpty(status.toUpper());
        note.statusColor = statusColor;
        note.rawStatus = nonEmpty(status);
        note.wx = numberMember(disturbance, "x");
        note.wy = numberMember(disturbance, "y");
        note.massId = nonEmpty(textMember(disturbance, "massId"));
        note.statusSince = since;
        note.duration = duration;

        // Faint disturbances get no label unless completed; inactive ones are shown only at
        // proximity zoom.
        if (numberMember(disturbance, "energy") >= 0.02 || status == u"completed") {
            FieldLabel label;
            label.id = "dist:" + id;
            label.entity = id;
            label.text = utf8(project.toUpper());
            label.color = projectColor;
            // A caption's second line reads like "AGENT 2 · RUNNING · 5M", with missing parts left
            // out.
            label.style = FieldLabel::Style::caption(joined({agent.value_or(""), upperStatus, duration.value_or("")}),
                                                     statusColor);
            label.wx = note.wx;
            label.wy = note.wy;
            label.proximityOnly = !active;
            labels_.push_back(std::move(label));
        }
        notes_[id] = std::move(note);
    }

    // Plinths: labels only.
    for (const auto &plinth : plinths) {
        const QString trimmed = textMember(plinth, "projectLabel").trimmed();
        const QString rawName = trimmed.isEmpty() ? textMember(plinth, "label") : trimmed;
        // A plinth with a string parentId is drawn as a child with a "└ " prefix.
        QString text = plinth.value(QLatin1String("parentId")).isString() ? QStringLiteral("└ ") : QString();
        text += displayed(rawName);
        const long long observers = wholeOrZero(numberMember(plinth, "observers"));
        // The observer count appears only from two upward.
        if (observers >= 2) text += QStringLiteral(" · %1 obs").arg(observers);
        const LabelColor palette = LabelColor::project(utf8(rawName));
        const double articulation = numberMember(plinth, "articulation");
        const std::string id = utf8(textMember(plinth, "id"));

        FieldLabel label;
        label.id = "plinth:" + id;
        label.entity = id;
        label.text = utf8(text.toUpper());
        // Maps articulation 0 to 1 onto ink 0.62 to 0.90, rounded to hundredths.
        label.color = palette.with(std::round((articulation * 0.28 + 0.62) * 100) / 100);
        label.style = FieldLabel::Style::plinth();
        label.wx = numberMember(plinth, "x");
        // Placed 16 units above the plinth's top extent.
        label.wy = numberMember(plinth, "y") - numberMember(plinth, "extentY") - 16;
        label.proximityOnly = true;
        labels_.push_back(std::move(label));
    }

    // Couplings: notes only.
    for (const auto &coupling : couplings) {
        // An unknown mass id gives an empty side, for example " → B".
        const auto machine = [&](const char *key) {
            const auto found = machineNames.find(utf8(textMember(coupling, key)));
            return found == machineNames.end() ? std::string() : found->second;
        };
        EntityNote note;
        note.kind = EntityNote::Kind::coupling;
        note.name = machine("fromMassId") + " → " + machine("toMassId");
        note.projectColor = LabelColor::ink(0.92);
        note.status = "TRANSFERRING";
        note.statusColor = LabelColor::status("running");
        note.rawStatus = "running";
        notes_[utf8(textMember(coupling, "id"))] = std::move(note);
    }

    // Strata: a note only for spans that nothing else described.
    for (const auto &stratum : strata) {
        const std::string id = utf8(textMember(stratum, "id"));
        // Skips any stratum whose id already has a note from any earlier kind.
        if (notes_.count(id)) continue;
        const QString status = textMember(stratum, "status");
        const QString rawProject = projectLabelOf(stratum);
        const QString rawTask = textMember(stratum, "taskLabel").trimmed();
        EntityNote note;
        note.kind = EntityNote::Kind::run;
        if (!rawTask.isEmpty()) note.task = utf8(displayed(rawTask));
        note.name = note.task ? *note.task : utf8(displayed(textMember(stratum, "label")));
        note.project = nonEmpty(displayed(rawProject));
        note.projectColor = LabelColor::project(utf8(rawProject));
        note.status = nonEmpty(status.toUpper());
        note.statusColor = LabelColor::status(utf8(status));
        note.rawStatus = nonEmpty(status);
        note.massId = nonEmpty(textMember(stratum, "massId"));
        notes_[id] = std::move(note);
    }
}

QString Annotations::displayed(const QString &text) const {
    if (!privacyEnabled_) return text;
    QString out;
    if (aliases_.empty()) {
        out = text;
    } else {
        // One pass over the original: at each position the longest raw name that matches wins.
        out.reserve(text.size());
        const QStringView view(text);
        qsizetype i = 0;
        while (i < text.size()) {
            bool replaced = false;
            for (const auto &[raw, alias] : aliases_) {
                if (raw.size() <= text.size() - i && view.mid(i, raw.size()).compare(raw, Qt::CaseInsensitive) == 0) {
                    out += alias;
                    i += raw.size();
                    replaced = true;
                    break;
                }
            }
            if (!replaced) out += text[i++];
        }
    }
    // Runs after aliasing. The home path must match whole: with home "/home/u", "/home/u/src"
    // becomes "~/src" but "/home/user2" is unchanged.
    if (!home_.isEmpty() && out.startsWith(home_, Qt::CaseSensitive) &&
        (out.size() == home_.size() || out[home_.size()] == u'/'))
        out = QStringLiteral("~") + out.mid(home_.size());
    return out;
}

std::string Annotations::displayed(std::string_view text) const {
    // With privacy off the text is returned as is, without a QString round trip.
    if (!privacyEnabled_) return std::string(text);
    return utf8(displayed(qs(text)));
}

std::optional<EntityNote> Annotations::note(const std::string &id) const {
    const auto found = notes_.find(id);
    if (found == notes_.end()) return std::nullopt;
    return found->second;
}

std::string Annotations::label(const Hit &hit) const {
    const auto found = notes_.find(hit.id);
    // A hit with a note shows the note's name, already passed through displayed when built.
    if (found != notes_.end()) return found->second.name;
    return displayed(std::string_view(hit.id));
}

std::optional<std::string> Annotations::machineName(const std::optional<std::string> &id) const {
    if (!id) return std::nullopt;
    // Looks up any note by id, so a non-mass id with a note also yields its name.
    const auto found = notes_.find(*id);
    if (found == notes_.end()) return std::nullopt;
    return found->second.name;
}

}  // namespace tarsel
