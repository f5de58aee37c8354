/*
 * Builds the readings the TODAY and LOG tests lay out by parsing fixed JSON text with
 * nlohmann::json and converting it through get<TodayReading>() and get<LogReading>(), and adds two
 * helpers for pictures. The TODAY reading supplies every string the view tests look up, such as
 * RUNS, 41, BY MODEL and the one failure run-77, so changing any of its text or numbers changes
 * what those tests must expect. keepPicture and inkedPixels both work against windowBackground,
 * the colour the window tests paint behind the view, so a pixel counts as ink only when it stands
 * apart from that colour.
 */
#pragma once
// Small readings for the TODAY and LOG tests, decoded through the records' own JSON
// readers so the fixtures stay what the Core sends.
#include <QColor>
#include <QImage>
#include <QString>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "records/LogReading.hpp"
#include "records/TodayReading.hpp"

namespace tarsel::fixtures {

// Hour 8 holds 59,999 ms, just under the one-minute point where the hours strip shows a duration;
// LONGEST RUN is the sixth measure, which the view registers no target for; TOOL CALLS carries
// tone failed and TOKENS is inferred with an assumption. nlohmann::json::parse throws on malformed
// text, so any edit to this literal must stay valid JSON.
inline TodayReading today() {
    return nlohmann::json::parse(R"({
      "window": "TODAY 00:00–16:40",
      "headline": "A steady day on tarsel, one failure",
      "clauses": ["41 runs across 3 projects; tarsel took most of them.",
                  "The busiest stretch was 10:00–12:00, with up to four runs in flight at once."],
      "measures": [
        {"key": "RUNS", "value": "41", "inferred": false, "note": "3 still running"},
        {"key": "TIME IN FLIGHT", "value": "6h 12m", "inferred": false},
        {"key": "TOKENS", "value": "18.4M", "inferred": true, "assumption": "cache reads billed at input price"},
        {"key": "TOOL CALLS", "value": "1,204", "inferred": false, "tone": "failed", "note": "12 failed"},
        {"key": "WAITING ON YOU", "value": "38m", "inferred": false, "tone": "waiting"},
        {"key": "LONGEST RUN", "value": "1h 04m", "inferred": false}
      ],
      "hours": [
        {"hour": 8, "computeMs": 59999, "runs": 1, "peak": 1},
        {"hour": 9, "computeMs": 1500000, "runs": 4, "peak": 2},
        {"hour": 10, "computeMs": 3600000, "runs": 9, "peak": 4},
        {"hour": 11, "computeMs": 7200000, "runs": 12, "peak": 3},
        {"hour": 12, "computeMs": 0, "runs": 0, "peak": 0},
        {"hour": 13, "computeMs": 2400000, "runs": 6, "peak": 1},
        {"hour": 14, "computeMs": 900000, "runs": 5, "peak": 2},
        {"hour": 15, "computeMs": 300000, "runs": 2, "peak": 1},
        {"hour": 16, "computeMs": 120000, "runs": 2, "peak": 1}
      ],
      "busiest": "10:00–12:00",
      "groups": [
        {"title": "BY MODEL", "rows": [
          {"key": "opus", "label": "claude-opus-4", "detail": "22 runs · 11.2M tok", "failed": 1, "fraction": 0.61,
           "median": {"text": "4m 10s", "title": "median run", "absent": false}},
          {"key": "gpt", "label": "gpt-5-codex", "detail": "19 runs · 7.2M tok", "failed": 0, "fraction": 0.39}
        ]},
        {"title": "BY PROJECT", "rows": [
          {"key": "tarsel", "label": "tarsel", "detail": "30 runs", "failed": 1, "fraction": 0.73},
          {"key": "notes", "label": "notes", "detail": "11 runs", "failed": 0, "fraction": 0.27}
        ]}
      ],
      "tokens": [
        {"key": "INPUT", "value": "2.1M · 11%", "percent": 11, "fraction": 0.11},
        {"key": "CACHE READ", "value": "15.6M · 85%", "percent": 85, "fraction": 0.85},
        {"key": "OUTPUT", "value": "0.7M · 4%", "percent": 4, "fraction": 0.04}
      ],
      "tokensNote": "Cache reads are counted as billed by the provider.",
      "failures": [
        {"id": "run-77", "at": "11:42", "label": "tarsel · fix the LOG sort", "reason": "exit status 1: tests failed"}
      ],
      "notAvailable": [
        {"key": "TOOL CALLS · CODEX", "text": "The Codex logs on this machine do not record tool calls."}
      ]
    })").get<TodayReading>();
}

// Rows chosen so that every sort gives a different order and some keys tie.
inline LogReading log() {
    // Rows b and c start at the same instant and d starts earliest; b has no tools, d no tokens,
    // and b, d and e no context or model, so the reader meets absent fields. "now" is 600,000 ms
    // after a's start.
    return nlohmann::json::parse(R"({
      "window": "TODAY", "now": 1700000600000,
      "rows": [
        {"id": "a", "startedAt": 1700000000000, "label": "write the parser", "depth": 0, "context": "tarsel",
         "model": "opus", "status": "completed", "stopped": false, "durationMs": 120000, "inferred": false,
         "tokens": 250000000, "tools": 12, "waitedMs": 0},
        {"id": "b", "startedAt": 1700000300000, "label": "run the tests", "depth": 1, "status": "running",
         "stopped": false, "durationMs": 30000, "inferred": true, "tokens": 0, "waitedMs": 60000},
        {"id": "c", "startedAt": 1700000300000, "label": "fix the sort", "depth": 0, "context": "tarsel",
         "model": "gpt", "status": "failed", "stopped": false, "durationMs": 600000, "inferred": false,
         "tokens": 1000000, "tools": 40, "waitedMs": 5000},
        {"id": "d", "startedAt": 1699999000000, "label": "abandoned refactor", "depth": 0, "status": "failed",
         "stopped": true, "durationMs": 90000, "inferred": false, "tools": 3, "waitedMs": 0},
        {"id": "e", "startedAt": 1700000500000, "label": "ask about the schema", "depth": 0, "status": "waiting",
         "stopped": false, "durationMs": 45000, "inferred": false, "tokens": 5000, "waitedMs": 45000}
      ]
    })").get<LogReading>();
}

// The window's background, which the readings views are drawn over.
inline const QColor windowBackground(5, 6, 8);

// Pictures of what a test drew, kept when TARSEL_SCREENSHOT_DIR names a folder.
inline void keepPicture(const QImage &image, const QString &name) {
    // A null or empty variable writes nothing; otherwise the picture goes to that folder under the
    // given name, and a failed save does not affect the test.
    if (const char *dir = std::getenv("TARSEL_SCREENSHOT_DIR"); dir && *dir)
        image.save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name);
}

// How many pixels of `rect` differ visibly from the background.
inline int inkedPixels(const QImage &image, const QRect &rect) {
    int count = 0;
    // The rect is clipped to the image so no pixel outside it is read; QRect's right and bottom
    // are inclusive, hence the <= bounds.
    const QRect area = rect & image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The summed channel distance from the background must exceed 60, alpha ignored: a
            // pixel of (40, 30, 20) gives 35 + 24 + 12 = 71 and counts.
            if (std::abs(c.red() - windowBackground.red()) + std::abs(c.green() - windowBackground.green()) +
                    std::abs(c.blue() - windowBackground.blue()) > 60)
                ++count;
        }
    return count;
}

}  // namespace tarsel::fixtures
