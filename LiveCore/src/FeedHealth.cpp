/*
 * Derives the feed's reading from one evidence snapshot and an uptime by checking causes in a
 * fixed order inside read. First come the supervisor's starting, failed and restarting states,
 * then a contract refusal, a store fault, repeated failed rounds and health silence. After those
 * it checks whether any landscape has arrived, its age, and failing sources. The first cause that
 * holds picks one builder in the anonymous namespace, which fills a FeedReading with headline
 * spans, glyph and sentences. Nothing is kept between calls.
 */
#include "FeedHealth.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "LocalTimeText.hpp"
#include "TextCase.hpp"
#include "records/ReadingRequest.hpp"

namespace tarsel::FeedHealth {
namespace {

// The integer part of a non-negative amount, in decimal. Exact for any finite value,
// so an absurd evidence value gives a long number rather than undefined behaviour.
std::string wholeText(double value) {
    // A non-finite value prints as "0"; 400 bytes hold the longest finite double in %.0f (about
    // 309 digits plus sign). Adding 0.0 turns trunc's -0.0 (from, say, -0.5) into 0.0, so it
    // prints "0" and not "-0".
    if (!std::isfinite(value)) return "0";
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(value) + 0.0);
    return buffer;
}

std::string joined(const std::vector<std::string> &parts, const std::string &separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

FeedReading coreErrorReading(std::string title, std::string detail) {
    // Every Core error reading is strong, hides the field and offers the Core actions; the title
    // is the failed span after the fixed prefix.
    return FeedReading{
        FeedState::coreError, GlyphState::core,
        {{"FIELD UNAVAILABLE — ", false}, {std::move(title), true}},
        true, std::nullopt, false, false, true, std::move(detail), std::nullopt, std::nullopt};
}

FeedReading startingReading(std::string detail) {
    // Starting hides the field, is not strong and offers no Core actions.
    return FeedReading{
        FeedState::starting, GlyphState::collecting, {{"Tarsel — STARTING CORE", false}},
        false, std::nullopt, false, false, false, std::move(detail), std::nullopt, std::nullopt};
}

std::string clockOfLastSuccess(const FeedEvidence &evidence) {
    // Without a delivered landscape the clock is the placeholder "—".
    return evidence.lastSuccessWall ? localClockText(*evidence.lastSuccessWall) : "—";
}

std::optional<std::string> observedText(const FeedEvidence &evidence) {
    // Prefers the Core's own last process sample time and falls back to the wall time of the last
    // delivered landscape.
    if (evidence.observation && evidence.observation->os.lastSampleAt)
        return "OBSERVED " + localClockText(*evidence.observation->os.lastSampleAt);
    if (evidence.lastSuccessWall) return "OBSERVED " + localClockText(*evidence.lastSuccessWall);
    return std::nullopt;
}

std::vector<std::string> failingList(const FeedEvidence &evidence) {
    std::vector<std::string> list;
    // The order is source ids upper-cased as sent, then PROCESSES, then STORE; the headline joins
    // them in this order.
    if (!evidence.observation) return list;
    const auto &observation = *evidence.observation;
    for (const auto &id : observation.failingSources) list.push_back(unicodeUpper(id));
    if (observation.os.lastError) list.push_back("PROCESSES");
    if (!observation.store.ok) list.push_back("STORE");
    return list;
}

FeedReading collectingReading(const FeedEvidence &evidence) {
    std::string span = "FIELD — COLLECTING";
    // For example, 3 reported of 7 gives "FIELD — COLLECTING · 3 / 7 SOURCES"; without source
    // counts only the base text shows.
    if (evidence.observation && evidence.observation->sources) {
        const auto &sources = *evidence.observation->sources;
        span += " · " + std::to_string(sources.reported) + " / " + std::to_string(sources.total) + " SOURCES";
    }
    return FeedReading{
        FeedState::collecting, GlyphState::collecting, {{std::move(span), false}},
        false, std::nullopt, false, false, false,
        "Reading every source since midnight before showing the day.", std::nullopt, std::nullopt};
}

FeedReading staleReading(const FeedEvidence &evidence, double age) {
    std::string clock = clockOfLastSuccess(evidence);
    std::string since = ago(age);
    // The field stays shown, but the reading is strong and the age is the strong proof: an age of
    // 40 gives "40 S" in the proof and "40 s" in the sentence.
    return FeedReading{
        FeedState::stale, GlyphState::stale, {{"FIELD — STALE · LAST OBSERVED " + clock, false}},
        true, since, true, true, false,
        "The Core answers, but no new state has arrived for " + unicodeLower(since) +
            ". The field is the world as it was at " + clock + ", not now.",
        std::nullopt, std::nullopt};
}

std::string windowSuffix(const FeedEvidence &evidence) {
    // "TODAY" adds nothing; any other window is appended after " · ".
    return evidence.window == "TODAY" ? std::string() : " · " + evidence.window;
}

std::string windowNote(const FeedEvidence &evidence) {
    return evidence.window == "TODAY"
               ? "Midnight to now."
               : "Nothing ran today, so the window was widened to the last 72 hours.";
}

FeedReading sourceFailingReading(const FeedEvidence &evidence, const std::vector<std::string> &failing) {
    const auto &observation = *evidence.observation;
    // Without source counts the total is taken as 7. Example: total 7 with 2 failing gives "5 / 7
    // SOURCES"; 9 failing against 7 gives 0.
    std::int64_t total = observation.sources ? observation.sources->total : 7;
    // max(total - failing, 0), written so that no total a Core sends can overflow it.
    const auto failingCount = static_cast<std::int64_t>(failing.size());
    std::int64_t healthy = total > failingCount ? total - failingCount : 0;

    std::vector<std::string> reasons;
    // Reasons follow the failing list's order but keep the ids as the Core sent them, with
    // "failing" when the Core gave no error text for an id.
    for (const auto &id : observation.failingSources) {
        auto error = observation.errors.find(id);
        reasons.push_back(id + ": " + (error != observation.errors.end() ? error->second : "failing"));
    }
    if (observation.os.lastError) reasons.push_back("processes: " + *observation.os.lastError);
    if (!observation.store.ok)
        reasons.push_back("store: " +
                          observation.store.remedy.value_or("rows Tarsel cannot read are left out of the field"));

    std::int64_t busy = evidence.running + evidence.waiting;
    std::string proof = std::to_string(healthy) + " / " + std::to_string(total) + " SOURCES";
    // Queued or running work picks the working variant of the source glyph; the proof also serves
    // as the sources text.
    return FeedReading{
        FeedState::sourceError, busy > 0 ? GlyphState::sourceWork : GlyphState::source,
        {{"FIELD — LIVE" + windowSuffix(evidence) + " · SOURCE FAILING — ", false}, {joined(failing, ", "), true}},
        false, proof, false, true, false,
        "A failing source costs that source and nothing else; the field shows what the others see. " +
            joined(reasons, " · "),
        observedText(evidence), proof};
}

FeedReading liveReading(const FeedEvidence &evidence) {
    std::int64_t busy = evidence.running + evidence.waiting;
    std::string activity;
    // Example: running 1 and waiting 3 give "1 running, 3 waiting"; running 2 and waiting 0 give
    // just "2 running".
    if (busy <= 0) {
        activity = "nothing running";
    } else {
        std::vector<std::string> parts;
        if (evidence.running >= 1) parts.push_back(std::to_string(evidence.running) + " running");
        if (evidence.waiting >= 1) parts.push_back(std::to_string(evidence.waiting) + " waiting");
        activity = joined(parts, ", ");
    }
    std::optional<std::string> sources;
    if (evidence.observation && evidence.observation->sources)
        sources = std::to_string(evidence.observation->sources->total) + " SOURCES";
    auto observed = observedText(evidence);
    return FeedReading{
        FeedState::live, busy <= 0 ? GlyphState::quiet : GlyphState::work,
        {{(busy <= 0 ? "FIELD — LIVE · QUIET" : "FIELD — LIVE") + windowSuffix(evidence), false}},
        false, observed, false, true, false,
        "Observing — " + activity + ". " + windowNote(evidence), observed, std::move(sources)};
}

}  // namespace

std::string ago(double seconds) {
    // Below 90 s the age is in seconds, below 5400 s in whole minutes, otherwise in whole hours:
    // 89 gives "89 S", 150 gives "2 MIN", 7200 gives "2 H".
    if (seconds < 90) return wholeText(seconds) + " S";
    if (seconds < 5400) return wholeText(seconds / 60) + " MIN";
    return wholeText(seconds / 3600) + " H";
}

FeedReading read(const FeedEvidence &evidence, double now) {
    const auto &process = evidence.process;
    // The supervisor's own state outranks everything the feed observed, so a starting, failed or
    // restarting Core is shown even beside an old landscape.
    if (process.isStarting())
        return startingReading(
            "Starting Tarsel's Core. The field appears once it has read every source since midnight.");
    if (const auto *failed = process.asFailed()) {
        std::string detail = failed->reason;
        if (failed->remedy) detail += " " + *failed->remedy;
        return coreErrorReading("CORE UNAVAILABLE", std::move(detail));
    }
    if (const auto *restarting = process.asRestarting())
        return coreErrorReading("CORE STOPPED",
                                "Tarsel's Core stopped (" + restarting->reason + ") and is being started again.");

    if (evidence.contractRefusal)
        return coreErrorReading("CORE INCOMPATIBLE",
                                "The Core serves a landscape this version of Tarsel cannot read: " +
                                    *evidence.contractRefusal);
    if (evidence.observation && evidence.observation->fault) {
        const auto &fault = *evidence.observation->fault;
        return coreErrorReading("STORE LOST", fault.message + ". " + fault.remedy +
                                                  " Nothing observed since this appeared has been saved.");
    }
    // Three failed rounds in a row are enough; lastFailure names the most recent one.
    if (evidence.consecutiveFailures >= failuresBeforeError)
        return coreErrorReading("CORE NOT ANSWERING",
                                "The last " + std::to_string(evidence.consecutiveFailures) +
                                    " collection rounds failed: " + evidence.lastFailure.value_or("no answer") + ".");
    // Example: serving since uptime 10 with no health reply yet, the error appears from uptime 14.
    if (!evidence.lastHealthReply && evidence.servingSince && now - *evidence.servingSince >= firstReplyWithin)
        return coreErrorReading("CORE STOPPED", "The Core was started but has not answered a health request in " +
                                                    wholeText(firstReplyWithin) + " s.");
    if (evidence.healthSilentSince && *evidence.healthSilentSince <= now) {
        // The reported silence adds the ping's own wait and is never below it: silent since 20 at
        // uptime 25 reads 8 s. A start time after now is skipped by the check above.
        double silence = std::max(now - *evidence.healthSilentSince + silentAfter, silentAfter);
        return coreErrorReading("CORE NOT ANSWERING",
                                "The Core has not answered a health request for " + wholeText(silence) + " s.");
    }
    // Without any landscape, an answered health ping means the Core is collecting; no ping
    // answered yet still counts as starting.
    if (!evidence.lastSuccess) {
        if (evidence.lastHealthReply) return collectingReading(evidence);
        return startingReading("The Core is running and has not answered yet.");
    }
    double age = now - *evidence.lastSuccess;
    // Staleness is checked before failing sources, so a field 15 s old or older is never shown as
    // live or source-failing.
    if (age >= staleAfter) return staleReading(evidence, age);
    auto failing = failingList(evidence);
    if (!failing.empty()) return sourceFailingReading(evidence, failing);
    return liveReading(evidence);
}

}  // namespace tarsel::FeedHealth
