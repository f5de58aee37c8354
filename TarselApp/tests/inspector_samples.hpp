#pragma once
// Readings and helpers shared by the reading view's and the inspector's tests.
#include <QApplication>
#include <QTest>
#include <QWidget>
#include <string>

#include "labels/Mono.hpp"
#include "readings/ReadingControls.hpp"
#include "records/ActivityReading.hpp"

namespace tarsel::samples {

inline void useBundledFonts() { Mono::registerBundled(QStringLiteral(TARSEL_BUNDLE "/Resources/Fonts")); }

inline ReadingRequest request(ReadingRequest::Query query, ReadingRequest::Scope scope = ReadingRequest::Scope::today,
                              std::optional<std::string> focus = std::nullopt,
                              std::optional<std::string> by = std::nullopt) {
    return {query, scope, std::move(focus), std::move(by)};
}

inline ReadingRequest focusOn(const std::string &model) {
    return request(ReadingRequest::Query::summary, ReadingRequest::Scope::today, model);
}

// A breakdown by model with every part: verdict, finding, reasons, observation and
// five evidence rows, of which the fourth has no focus and no value.
inline ActivityReading byModel() {
    ActivityReading r;
    r.request = request(ReadingRequest::Query::breakdown, ReadingRequest::Scope::today, std::nullopt, "model");
    r.title = "BY MODEL";
    r.resolution = "BREAKDOWN · MODEL";
    r.window = "TODAY 00:00 – 14:32 · 14H 32M";
    r.qualification = "Tokens are read from session logs.";
    r.verdict = "CLAUDE-OPUS CARRIED THE DAY";
    r.finding = "claude-opus-4 ran 61 of 118 runs and used 72% of the day's tokens.";
    r.reasons = {{"1", "61 of 118 runs, 4h 12m in flight"}, {"2", "9.2M of 12.8M tokens"}};
    r.observation = {{"RUNS", "118"}, {"TOKENS", "12.8M"}};
    r.evidenceCaption = "SHARE OF TOKENS";
    r.evidence = {
        {"claude-opus-4", std::string("61 runs · 4h 12m"), "9.2M", "observed", focusOn("claude-opus-4")},
        {"gpt-5-codex", std::string("38 runs · 1h 40m"), "2.9M", "observed", focusOn("gpt-5-codex")},
        {"claude-sonnet-4", std::nullopt, "610k", "inferred", focusOn("claude-sonnet-4")},
        {"unknown model", std::string("runs whose logs name no model"), "", "observed", std::nullopt},
        {"gemini-2.5-pro", std::string("4 runs · 12m"), "91k", "observed", focusOn("gemini-2.5-pro")},
    };
    r.command = "tarsel-core --reading breakdown/today//model";
    r.text = "BY MODEL\n...";
    return r;
}

// Every StyledLabel under `root` that is part of the current rendering, in tree order.
inline QList<StyledLabel *> labelsIn(QWidget *root) {
    QList<StyledLabel *> out;
    for (StyledLabel *label : root->findChildren<StyledLabel *>())
        if (label->isVisibleTo(root)) out << label;
    return out;
}

inline QStringList textsIn(QWidget *root) {
    QStringList out;
    for (StyledLabel *label : labelsIn(root)) out << label->text();
    return out;
}

inline StyledLabel *labelWith(QWidget *root, const QString &text) {
    for (StyledLabel *label : labelsIn(root))
        if (label->text() == text) return label;
    return nullptr;
}

// Sends a press and a release where a user would click: to the widget under `point`.
inline void clickAt(QWidget *top, QPoint point) {
    QWidget *target = top->childAt(point);
    if (!target) target = top;
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(top, point));
}

}  // namespace tarsel::samples
