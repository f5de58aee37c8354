/*
 * Names the figures TODAY can show and maps each one three ways: to its command-line name, to its
 * heading word, and to the reading request that backs it. todayTargetNamed turns a --select-today
 * name into a target by comparing it with every commandLineName. The switches cover each
 * enumerator and end with a fallback that is reached only for a value outside the enumeration.
 */
#pragma once
// The TODAY figure the user (or "--select-today") picked; the names are the
// command line's, matched exactly.
#include <QString>
#include <QStringView>
#include <array>
#include <optional>

#include "records/ReadingRequest.hpp"

namespace tarsel {

// allTodayTargets below must list every enumerator; todayTargetNamed searches only that array.
enum class TodayTarget { runs, runTime, tokens, toolCalls, waiting, workShape, byModel, notAvailable };

// Order matters only for lookup; the first target whose name matches is returned.
inline constexpr std::array<TodayTarget, 8> allTodayTargets{
    TodayTarget::runs,    TodayTarget::runTime,   TodayTarget::tokens,  TodayTarget::toolCalls,
    TodayTarget::waiting, TodayTarget::workShape, TodayTarget::byModel, TodayTarget::notAvailable};

// Two targets never share a name here, so a name resolves to at most one target.
inline QString commandLineName(TodayTarget target) {
    switch (target) {
    case TodayTarget::runs: return QStringLiteral("runs");
    case TodayTarget::runTime: return QStringLiteral("run-time");
    case TodayTarget::tokens: return QStringLiteral("tokens");
    case TodayTarget::toolCalls: return QStringLiteral("tool-calls");
    case TodayTarget::waiting: return QStringLiteral("waiting");
    case TodayTarget::workShape: return QStringLiteral("work-shape");
    case TodayTarget::byModel: return QStringLiteral("by-model");
    case TodayTarget::notAvailable: return QStringLiteral("not-available");
    }
    return {};
}

// The match is exact and case-sensitive: "run-time" resolves, "Run-Time" and "runtime" do not.
inline std::optional<TodayTarget> todayTargetNamed(QStringView name) {
    for (TodayTarget target : allTodayTargets)
        if (commandLineName(target) == name) return target;
    return std::nullopt;
}

// The heading word TODAY shows the target under.
inline QString word(TodayTarget target) {
    switch (target) {
    case TodayTarget::runs: return QStringLiteral("RUNS");
    case TodayTarget::runTime: return QStringLiteral("TIME IN FLIGHT");
    case TodayTarget::tokens: return QStringLiteral("TOKENS");
    case TodayTarget::toolCalls: return QStringLiteral("TOOL CALLS");
    case TodayTarget::waiting: return QStringLiteral("WAITING ON YOU");
    case TodayTarget::workShape: return QStringLiteral("WORK SHAPE");
    case TodayTarget::byModel: return QStringLiteral("BY MODEL");
    case TodayTarget::notAvailable: return QStringLiteral("NOT AVAILABLE FROM THESE SOURCES");
    }
    return {};
}

// The activity reading behind the figure; always over today.
inline ReadingRequest readingRequest(TodayTarget target) {
    using Q = ReadingRequest::Query;
    // Every request built here has today's scope; by defaults to absent.
    const auto ask = [](Q query, std::optional<std::string> focus, std::optional<std::string> by = std::nullopt) {
        return ReadingRequest{query, ReadingRequest::Scope::today, std::move(focus), std::move(by)};
    };
    switch (target) {
    case TodayTarget::runs: return ask(Q::summary, "lifecycle");
    // runTime and workShape build the same request, so they differ only in their heading word.
    case TodayTarget::runTime: return ask(Q::summary, "duration");
    case TodayTarget::tokens: return ask(Q::availability, "tokens");
    // Tool calls are read as a breakdown by model, with the focus on errors.
    case TodayTarget::toolCalls: return ask(Q::breakdown, "errors", "model");
    case TodayTarget::waiting: return ask(Q::availability, "waits");
    case TodayTarget::workShape: return ask(Q::summary, "duration");
    case TodayTarget::byModel: return ask(Q::breakdown, std::nullopt, "model");
    // notAvailable still asks availability, with no focus at all.
    case TodayTarget::notAvailable: return ask(Q::availability, std::nullopt);
    }
    // Reached only for a value outside the enumeration.
    return ask(Q::summary, std::nullopt);
}

}  // namespace tarsel
