/*
 * Keeps one Status per source named to the constructor: sourceRead updates a source after each
 * read, processSample updates the "processes" entry and the sampler's own state, and setFault
 * records or clears a store fault. Every public method takes mutex_, so readers never see half an
 * update. observation folds the statuses and the fault into the health record, and sources turns
 * each status into one presence line.
 */
#include "observer.hpp"

namespace tarsel::core {

Observer::Observer(std::vector<std::pair<std::string, std::string>> sourcesWithOrigin) {
    for (auto &[id, origin] : sourcesWithOrigin) {
        Status s;
        s.id = id;
        s.origin = origin;
        sources_.push_back(std::move(s));
    }
}

// A linear search; sources_ is filled only by the constructor, so the returned pointer stays
// valid, and each shown caller already holds mutex_.
Observer::Status *Observer::find(const std::string &id) {
    for (auto &s : sources_)
        if (s.id == id) return &s;
    return nullptr;
}

void Observer::sourceRead(const std::string &id, bool installed, bool hasData, const std::optional<std::string> &error,
                          std::int64_t now) {
    std::lock_guard lock(mutex_);
    Status *s = find(id);
    // Ids not given to the constructor are ignored without error.
    if (!s) return;
    s->reported = true;
    s->installed = installed;
    // hasData is sticky: once any read found data, a later empty read does not clear it.
    s->hasData = s->hasData || hasData;
    if (error) {
        // failingSince marks the start of a streak: it is set only when failures is still 0, so
        // later failures keep the first time. One success clears the whole streak.
        if (s->failures == 0) s->failingSince = now;
        ++s->failures;
        s->error = error;
    } else {
        s->failures = 0;
        s->error.reset();
        s->failingSince.reset();
        s->lastSuccessAt = now;
    }
}

void Observer::processSample(const std::optional<std::string> &error, std::int64_t at) {
    std::lock_guard lock(mutex_);
    // The sampler counts as running once it has reported at all, even with an error, while
    // lastSampleAt_ moves only on a good sample.
    samplerRunning_ = true;
    if (!error) lastSampleAt_ = at;
    Status *s = find("processes");
    if (!s) return;
    s->reported = true;
    s->installed = true;
    if (error) {
        if (s->failures == 0) s->failingSince = at;
        ++s->failures;
        s->error = error;
    } else {
        s->hasData = true;
        s->failures = 0;
        s->error.reset();
        s->failingSince.reset();
        s->lastSuccessAt = at;
    }
}

void Observer::setFault(std::optional<CoreObservation::Fault> fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
}

bool Observer::hasFault() const {
    std::lock_guard lock(mutex_);
    return fault_.has_value();
}

CoreObservation Observer::observation() const {
    std::lock_guard lock(mutex_);
    CoreObservation o;
    o.fault = fault_;
    o.store.ok = !fault_;
    if (fault_) o.store.remedy = "Nothing observed is saved until the store takes writes again.";
    o.os.running = samplerRunning_;
    if (lastSampleAt_) o.os.lastSampleAt = static_cast<double>(*lastSampleAt_);
    std::map<std::string, CoreObservation::Failing> failing;
    std::int64_t reported = 0;
    for (const auto &s : sources_) {
        if (s.reported) ++reported;
        // reported counts every source that has had a read; only sources with failures reach
        // errors, failing and the failing lists.
        if (s.failures == 0) continue;
        // The processes are announced through `os`; the app adds them to its list itself.
        if (s.id == "processes") o.os.lastError = s.error;
        else o.failingSources.push_back(s.id);
        if (s.error) o.errors[s.id] = *s.error;
        CoreObservation::Failing f;
        if (s.failingSince) f.since = static_cast<double>(*s.failingSince);
        f.rounds = s.failures;
        failing[s.id] = f;
    }
    o.sources = CoreObservation::Sources{static_cast<std::int64_t>(sources_.size()), reported};
    // failing stays unset when nothing fails, rather than holding an empty map.
    if (!failing.empty()) o.failing = std::move(failing);
    // Either a failing source or a process sampler error alone makes ok false, even with no store
    // fault.
    o.ok = !fault_ && o.failingSources.empty() && !o.os.lastError;
    return o;
}

std::vector<SourceEntry> Observer::sources() const {
    std::lock_guard lock(mutex_);
    std::vector<SourceEntry> out;
    for (const auto &s : sources_) {
        SourceEntry e;
        e.id = s.id;
        // A failure outranks everything else. A source that has never reported still has installed
        // false, so it shows as absent.
        if (s.failures > 0) e.presence = "failed";
        else if (!s.installed) e.presence = "absent";
        else if (s.hasData) e.presence = "observing";
        else e.presence = "installed-no-data";
        e.origin = s.origin;
        e.error = s.error;
        e.consecutiveFailures = s.failures;
        if (s.lastSuccessAt) e.lastSuccessAt = static_cast<double>(*s.lastSuccessAt);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace tarsel::core
