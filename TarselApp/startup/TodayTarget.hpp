#pragma once
// The TODAY figure the user (or "--select-today") picked; the names are the
// command line's, matched exactly.
#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace tarsel {

enum class TodayTarget { runs, runTime, tokens, toolCalls, waiting, workShape, byModel, notAvailable };

inline constexpr std::array<TodayTarget, 8> allTodayTargets{
    TodayTarget::runs,    TodayTarget::runTime,   TodayTarget::tokens,  TodayTarget::toolCalls,
    TodayTarget::waiting, TodayTarget::workShape, TodayTarget::byModel, TodayTarget::notAvailable};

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

inline std::optional<TodayTarget> todayTargetNamed(QStringView name) {
    for (TodayTarget target : allTodayTargets)
        if (commandLineName(target) == name) return target;
    return std::nullopt;
}

}  // namespace tarsel
