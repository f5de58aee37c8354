/*
 * Turns one Model into the TODAY summary, the LOG rows and the inspection panels that the FIELD's
 * hits open. todayReading makes a single pass over the runs, feeding HourSweep for per-hour
 * figures and three Rows tables for the groups by model, project and agent. Afterwards it builds
 * the headline, the measures and the groups from those sums. logReading and inspect read the same
 * Model without changing it. Every Model::machines index they use comes from Run::machine or
 * Session::machine, so those indexes must be in range.
 */
#include "readings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <queue>
#include <span>
#include <set>
#include <unordered_map>

#include "activity.hpp"
#include "clock.hpp"
#include "landscape.hpp"

namespace tarsel::core {

namespace {

constexpr std::int64_t kHourMs = 3600 * 1000;

// A run counts as live while it is running or waiting on you; every other status is finished.
bool live(const Run &r) { return r.status == "running" || r.status == "waiting"; }

// The moment a run stops occupying time: its recorded end if it has one, now for a live run, and
// otherwise its last activity.
std::int64_t runEnd(const Model &m, const Run &r) {
    if (r.endedAt) return r.endedAt;
    return live(r) ? m.now : r.lastActivity;
}

// The number is always shown, so 0 and 2 both take the plural form ("0 runs", "2 runs").
std::string plural(std::int64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Rounds to the nearest whole percent, so 0.126 gives "13%" and 0.004 gives "0%".
std::string percentText(double f) { return std::to_string(static_cast<long long>(std::lround(f * 100))) + "%"; }

// An unknown source is shown under its own name.
std::string agentName(const std::string &source) {
    if (source == "claude") return "Claude Code";
    if (source == "codex") return "Codex";
    if (source == "demo") return "Demo";
    return source;
}

// The median taken is the middle of the sorted durations; only that one is put in place.
TodayReading::Median medianOf(std::span<std::int64_t> durations) {
    TodayReading::Median md;
    md.title = "MEDIAN RUN";
    if (durations.empty()) {
        md.text = "—";
        md.absent = true;
        return md;
    }
    auto middle = durations.begin() + static_cast<std::ptrdiff_t>(durations.size() / 2);
    std::nth_element(durations.begin(), middle, durations.end());
    md.text = formatDuration(*middle);
    return md;
}

// A group's rows by the text of their key, and the row of each run for the rows' median
// durations. A busy day's runs share a few texts (a pooled text's address stands for its
// text), so most runs find their row by that address without hashing the text.
template <class Row> class Rows {
public:
    // The 1024-slot address cache matches the 10 bits that find() keeps from the hash.
    explicit Rows(std::size_t runs) : seen_(1024) { rowOfRun_.reserve(runs); }
    // The row of text(), the text found at `address`.
    template <class Text> std::size_t find(const void *address, Text text) {
        // Fibonacci hashing: multiplying by the 64-bit golden-ratio constant spreads nearby
        // addresses, and shifting by 54 keeps the top 10 bits as a slot in 0..1023.
        const auto bits = reinterpret_cast<std::uintptr_t>(address) * 0x9E3779B97F4A7C15ull;
        Seen &seen = seen_[static_cast<std::size_t>(bits >> 54)];
        // A slot holds one address, so a collision overwrites it and the text is looked up again
        // by hashing. The result stays correct; only the shortcut is lost. Equal addresses must
        // always carry equal texts.
        if (seen.row == kNone || seen.address != address) seen = {address, rowOf(text())};
        return seen.row;
    }
    // The pooled text's own bytes serve as both the address and the text.
    std::size_t find(PooledText key) { return find(key.view().data(), [key] { return key.view(); }); }
    Row &operator[](std::size_t row) { return rows_[row].row; }
    // The next run's row, or none: its duration counts towards that row's median.
    void addRun(std::size_t row = kNone) {
        // Call this exactly once for every run, in the order of the durations later passed to
        // byKey(), because the i-th entry is matched with durations[i]. kNone round-trips through
        // uint32_t unchanged.
        rowOfRun_.push_back(static_cast<std::uint32_t>(row));
        if (row != kNone) ++rows_[row].runs;
    }

    struct Done {
        std::string_view key;
        Row row;
        std::int64_t runs;  // with a duration
        TodayReading::Median median;
    };
    // In order of their keys, as a std::map of the keys would hold them. The durations are
    // the runs' in the order they were added; each row's are gathered into `scratch`.
    std::vector<Done> byKey(std::span<const std::int64_t> durations, std::vector<std::int64_t> &scratch) && {
        // Counting sort. start[i] is where row i's durations begin in scratch. With rows holding 2
        // and 1 runs, start is {0, 2, 3}, so row 0 fills scratch[0..2) and row 1 fills
        // scratch[2..3).
        std::vector<std::size_t> start(rows_.size() + 1);
        for (std::size_t i = 0; i < rows_.size(); ++i) start[i + 1] = start[i] + rows_[i].runs;
        scratch.resize(start.back());
        // next is each row's write cursor, and it advances as that row's durations are copied in.
        auto next = start;
        for (std::size_t i = 0; i < rowOfRun_.size(); ++i)
            if (rowOfRun_[i] != kNone) scratch[next[rowOfRun_[i]]++] = durations[i];
        std::vector<Done> done;
        for (std::size_t i = 0; i < rows_.size(); ++i)
            done.push_back({rows_[i].key, rows_[i].row, static_cast<std::int64_t>(rows_[i].runs),
                            medianOf(std::span(scratch).subspan(start[i], start[i + 1] - start[i]))});
        // Keys are unique, so the order is fully determined; string_view compares bytes the same
        // way std::string does.
        std::sort(done.begin(), done.end(), [](auto &a, auto &b) { return a.key < b.key; });
        return done;
    }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::uint32_t>::max();
    // The key is held as a view, so the text it points into must outlive this Rows.
    std::size_t rowOf(std::string_view key) {
        auto [it, added] = index_.try_emplace(key, rows_.size());
        if (added) rows_.push_back({key, Row{}, 0});
        return it->second;
    }
    struct Seen {
        const void *address = nullptr;
        std::size_t row = kNone;
    };
    std::vector<Seen> seen_;
    std::unordered_map<std::string_view, std::size_t> index_;
    struct Kept {
        std::string_view key;
        Row row;
        std::size_t runs = 0;  // with a duration
    };
    std::vector<Kept> rows_;
    std::vector<std::uint32_t> rowOfRun_;
};

// The hours of the window's day, a run at a time: compute time, runs started and the
// peak of parallel runs. The peak sweeps the runs by start (as a Model holds them),
// keeping the ends of those still open; an end at a start's very moment still counts.
class HourSweep {
public:
    // Every slot keeps its hour number, even an hour in which nothing runs.
    explicit HourSweep(std::int64_t dayStart) : dayStart_(dayStart) {
        for (int h = 0; h < 24; ++h) hours_[static_cast<std::size_t>(h)].hour = h;
    }
    // Expects e >= s. A run that started before dayStart is counted from hour 0 onward, and one
    // that starts 24 hours or more after dayStart is ignored.
    void add(std::int64_t s, std::int64_t e) {
        int h = 0;
        if (s >= dayStart_) {
            const std::int64_t k = (s - dayStart_) / kHourMs;
            if (k >= 24) return;
            h = static_cast<int>(k);
        }
        for (; h < 24; ++h) {
            const std::int64_t a = dayStart_ + h * kHourMs, b = a + kHourMs;
            // A run that started earlier and ended at or before this hour's start adds nothing
            // here or to any later hour.
            if (a >= e && s < a) break;  // it ended before this hour
            TodayReading::Hour &hour = hours_[static_cast<std::size_t>(h)];
            const bool started = s >= a && s < b;
            if (started) ++hour.runs;
            // lo and hi clip the run to this hour. For example, a run from 10:40 to 11:20 adds 20
            // minutes to hour 10 and 20 minutes to hour 11.
            const std::int64_t lo = std::max(s, a), hi = std::min(e, b);
            if (hi > lo) hour.computeMs += static_cast<double>(hi - lo);
            else if (!started) continue;  // one of no length is there at its start only
            auto &open = open_[static_cast<std::size_t>(h)];
            while (!open.empty() && open.top() < lo) open.pop();
            open.push(hi);
            hour.peak = std::max<std::int64_t>(hour.peak, static_cast<std::int64_t>(open.size()));
        }
    }
    const std::array<TodayReading::Hour, 24> &hours() const { return hours_; }

private:
    std::int64_t dayStart_;
    std::array<TodayReading::Hour, 24> hours_{};
    // The ends of the runs still open, earliest on top.
    std::array<std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>>, 24> open_;
};

}  // namespace

// A run without a known session is never shown in the FIELD. Otherwise it shows while live, or
// until kRecentEndMs has passed since its end or last activity.
bool inField(const Model &m, const Run &r) {
    const Session *s = m.session(r.session);
    if (!s) return false;
    const std::int64_t end = r.endedAt ? r.endedAt : r.lastActivity;
    return live(r) || m.now - end < kRecentEndMs;
}

TodayReading todayReading(const Model &m) {
    TodayReading t;
    t.window = m.window;
    // Outside the TODAY window, the hours chart still covers the local calendar day that contains
    // now.
    const std::int64_t dayStart = m.window == "TODAY" ? m.windowStart : localDayStart(m.now);
    // One pass over the runs (a busy day has hundreds of thousands) for every sum below.
    std::int64_t runs = 0, failed = 0, tools = 0, waited = 0, flight = 0, running = 0, waiting = 0;
    Tokens tok;
    HourSweep hours(dayStart);
    struct ModelRow {
        std::int64_t tokens = 0, failed = 0;
        bool listed = false;  // it has tokens or failed runs
    };
    struct RunsRow {
        std::int64_t failed = 0;
    };
    // Each table is sized for every run, because each run adds exactly one entry to each of them.
    Rows<ModelRow> byModel(m.runs.size());
    Rows<RunsRow> byProject(m.runs.size()), byAgent(m.runs.size());
    std::vector<std::int64_t> durations;  // each run's, for the groups' medians
    durations.reserve(m.runs.size());
    std::vector<const Run *> failures;
    // The runs' waits, for unionLength().
    std::vector<std::pair<std::int64_t, std::int64_t>> waits;
    for (const auto &r : m.runs) {
        const bool fail = r.status == "failed";
        ++runs;
        if (fail) ++failed, failures.push_back(&r);
        if (r.status == "running") ++running;
        if (r.status == "waiting") ++waiting;
        tools += r.tools;
        waited += r.waitedMs;
        flight += r.durationMs;
        tok.add(r.tokens);
        // The end is clamped to the start, so a run whose recorded end comes earlier is treated as
        // zero-length instead of being given a negative span.
        hours.add(r.startedAt, std::max(runEnd(m, r), r.startedAt));
        if (auto w = waitInterval(r)) {
            // Only their union counts: a wait overlapping the latest one joins it.
            if (!waits.empty() && waits.back().first <= w->first && w->first <= waits.back().second)
                waits.back().second = std::max(waits.back().second, w->second);
            else
                waits.push_back(*w);
        }
        // Token rows come from each run's per-model breakdown. Median durations, however, follow
        // the run's own model below, so a model seen only in a breakdown gets tokens but no
        // durations.
        for (auto &[model, n] : r.modelTokens) {
            ModelRow &row = byModel[byModel.find(model)];
            row.tokens = addTokenCounts(row.tokens, n);
            row.listed = true;
        }
        // durations, byModel, byProject and byAgent each gain exactly one entry per run, which
        // keeps their indexes aligned for byKey().
        durations.push_back(r.durationMs);
        if (r.model.empty()) {
            // A run without a model still takes a slot so that the durations stay aligned, but it
            // counts towards no model's median.
            byModel.addRun();
        } else {
            const std::size_t k = byModel.find(r.model);
            byModel.addRun(k);
            if (fail) ++byModel[k].failed, byModel[k].listed = true;
        }
        // The address cache is keyed by the session id's address, while the row is keyed by
        // project text. Different sessions of one project therefore share a row, and a missing
        // session falls into "unknown project".
        const std::size_t project = byProject.find(r.session.view().data(), [&] {
            const Session *s = m.session(r.session);
            return s ? std::string_view(s->project) : std::string_view("unknown project");
        });
        byProject[project].failed += fail;
        byProject.addRun(project);
        const std::size_t agent = byAgent.find(r.source);
        byAgent[agent].failed += fail;
        byAgent.addRun(agent);
    }
    std::set<std::string_view> agents;
    // The agent count takes every session that has runs, regardless of the status of those runs.
    for (const auto &s : m.sessions)
        if (!s.runs.empty()) agents.insert(s.source);

    const std::string span = m.window == "TODAY" ? "today" : "in the last 72 hours";
    if (runs == 0) {
        t.headline = "Nothing has run " + span + ".";
    } else {
        // For example: "3 runs today, 1h 20m in flight."
        t.headline = plural(runs, "run", "runs") + " " + span + ", " + formatDuration(flight) + " in flight.";
        if (running || waiting) {
            std::string now = "Now: ";
            if (running) now += std::to_string(running) + " running";
            if (running && waiting) now += ", ";
            if (waiting) now += std::to_string(waiting) + " waiting on you";
            t.clauses.push_back(now + ".");
        }
        if (failed) t.clauses.push_back(plural(failed, "run", "runs") + " failed.");
        t.clauses.push_back(formatCount(static_cast<double>(tok.total())) + " tokens across " +
                            plural(static_cast<std::int64_t>(agents.size()), "agent", "agents") + ".");
    }

    // The "failed" note and the "failing" tone appear only when at least one run failed.
    t.measures.push_back({"RUNS", std::to_string(runs), failed ? std::optional<std::string>(std::to_string(failed) + " failed")
                                                                 : std::nullopt,
                          false, std::nullopt, failed ? std::optional<std::string>("failing") : std::nullopt});
    t.measures.push_back({"TIME IN FLIGHT", formatDuration(flight), std::string("summed over runs; parallel runs add up"),
                          false, std::nullopt, std::nullopt});
    t.measures.push_back({"TOKENS", formatCount(static_cast<double>(tok.total())), std::nullopt, false, std::nullopt,
                          std::nullopt});
    t.measures.push_back({"TOOL CALLS", std::to_string(tools), std::nullopt, false, std::nullopt, std::nullopt});
    // A person's time: the moments when at least one run waited, never more than the window so far.
    const std::int64_t person = unionLength(std::move(waits), m.windowStart, std::max(m.windowStart, m.now));
    t.measures.push_back({"WAITING ON YOU", formatDuration(person),
                          waited > person ? std::optional<std::string>(formatDuration(waited) + " summed over runs")
                                          : std::nullopt,
                          true,
                          std::string("wall-clock time in which at least one run waited on you: from the end of a "
                                      "turn to your next prompt, and tool calls left unanswered while the agent runs, "
                                      "each pause up to 30 minutes (longer is taken as away); approval prompts are "
                                      "not logged"),
                          std::nullopt});

    std::int64_t busiestMs = 0;
    int busiestHour = -1;
    for (const auto &hour : hours.hours()) {
        // The comparison is strict, so the earliest of tied hours wins. If no hour has any compute
        // time, busiestHour stays -1 and busiest is left unset.
        if (hour.computeMs > static_cast<double>(busiestMs)) {
            busiestMs = static_cast<std::int64_t>(hour.computeMs);
            busiestHour = static_cast<int>(hour.hour);
        }
        t.hours.push_back(hour);
    }
    if (busiestHour >= 0) {
        char buf[32];
        // The end hour wraps, so hour 23 reads "23:00–00:00".
        std::snprintf(buf, sizeof buf, "%02d:00–%02d:00", busiestHour, (busiestHour + 1) % 24);
        t.busiest = buf;
    }

    // Groups: by model (tokens), by project and by agent (runs).
    std::vector<std::int64_t> scratch;
    {
        TodayReading::Group g{"BY MODEL", {}};
        // std::move is needed because byKey() consumes the table. scratch is reused by every
        // group, and each call resizes it.
        auto rows = std::move(byModel).byKey(durations, scratch);
        // Models that are named on runs but have neither tokens nor failures are dropped.
        std::erase_if(rows, [](auto &done) { return !done.row.listed; });
        // The denominator is at least 1, so a day with no tokens gives 0% instead of dividing by
        // zero.
        const double total = std::max<double>(1, static_cast<double>(tok.total()));
        // The sort is stable, so models with equal tokens stay in alphabetical order.
        std::stable_sort(rows.begin(), rows.end(), [](auto &a, auto &b) { return a.row.tokens > b.row.tokens; });
        for (auto &[model, v, n, median] : rows) {
            const double f = static_cast<double>(v.tokens) / total;
            g.rows.push_back({std::string(model), std::string(model),
                              formatCount(static_cast<double>(v.tokens)) + " tokens · " + percentText(f), v.failed, f,
                              std::move(median)});
        }
        t.groups.push_back(std::move(g));
    }
    auto groupBy = [&](const char *title, Rows<RunsRow> &&rows, auto labelOf) {
        TodayReading::Group g{title, {}};
        auto sorted = std::move(rows).byKey(durations, scratch);
        // Most runs first; ties stay in key order from byKey().
        std::stable_sort(sorted.begin(), sorted.end(), [](auto &a, auto &b) { return a.runs > b.runs; });
        for (auto &[key, row, n, median] : sorted) {
            // Shares are of all runs in the window. For example, 3 of 12 runs shows as "3 runs ·
            // 25%".
            const double f = runs ? static_cast<double>(n) / static_cast<double>(runs) : 0;
            g.rows.push_back({std::string(key), labelOf(std::string(key)), plural(n, "run", "runs") + " · " + percentText(f),
                              row.failed, f, std::move(median)});
        }
        t.groups.push_back(std::move(g));
    };
    groupBy("BY PROJECT", std::move(byProject), [](const std::string &k) { return k; });
    groupBy("BY AGENT", std::move(byAgent), [](const std::string &k) { return agentName(k); });

    // Token composition.
    const double tt = static_cast<double>(tok.total());
    // Each share is rounded on its own, so the four percentages can add up to 99 or 101.
    auto share = [&](const char *key, std::int64_t v) {
        const double f = tt > 0 ? static_cast<double>(v) / tt : 0;
        t.tokens.push_back({key, formatCount(static_cast<double>(v)), std::lround(f * 100), f});
    };
    share("INPUT", tok.input);
    share("OUTPUT", tok.output);
    share("CACHE WRITE", tok.cacheWrite);
    share("CACHE READ", tok.cacheRead);
    t.tokensNote = "Input counts uncached prompt tokens; cache reads are prompt tokens served from the cache. "
                   "Output includes " + formatCount(static_cast<double>(tok.reasoning)) + " reasoning tokens.";

    // A failure is timed at its end, or at its start when no end was recorded. An empty failure
    // text is shown as "failed".
    for (const Run *r : failures)
        t.failures.push_back({std::string(r->id), localClock(r->endedAt ? r->endedAt : r->startedAt), runLabel(m, *r),
                              r->failure.empty() ? std::string("failed") : std::string(r->failure)});

    t.notAvailable.push_back({"APPROVALS",
                              "Claude Code does not log permission prompts: a tool call left unanswered while the "
                              "agent runs is taken as waiting on you."});
    // The Codex note appears when any session is a Codex one, and always in the TODAY window.
    if (agents.count("codex") || m.window == "TODAY")
        t.notAvailable.push_back({"CODEX APPROVALS", "Codex does not record approval waits or rejections."});
    t.notAvailable.push_back({"COST", "Prices are not read; tokens are shown instead of cost."});
    return t;
}

LogReading::Row logRow(const Model &m, const Run &r) {
    const Session *s = m.session(r.session);
    LogReading::Row row;
    row.id = r.id;
    row.startedAt = static_cast<double>(r.startedAt);
    row.label = runLabel(m, r);
    row.depth = r.depth;
    // Context is only given when the session is known and has a working directory; r.machine must
    // index m.machines.
    if (s && !s->cwd.empty()) row.context = m.machines[static_cast<std::size_t>(r.machine)].name + ":" + s->cwd;
    if (!r.model.empty()) row.model = std::string(r.model);
    row.status = r.status;
    row.stopped = r.stopped;
    row.durationMs = static_cast<double>(r.durationMs);
    row.inferred = r.inferred;
    row.tokens = static_cast<double>(r.tokens.total());
    row.tools = static_cast<double>(r.tools);
    row.waitedMs = static_cast<double>(r.waitedMs);
    // Only runs that also show in the FIELD are marked, so the LOG can link them to their
    // disturbance.
    if (inField(m, r)) row.inField = "disturbance";
    return row;
}

LogReading logReading(const Model &m) {
    LogReading l;
    l.window = m.window;
    l.now = static_cast<double>(m.now);
    // Model runs are held by start, so walking them backwards lists the latest start first.
    for (auto it = m.runs.rbegin(); it != m.runs.rend(); ++it) l.rows.push_back(logRow(m, *it));
    return l;
}

namespace {

using Row = Inspection::Row;

Inspection runInspection(const Model &m, const Run &r, const std::string &kind) {
    const Session *s = m.session(r.session);
    const Machine &mc = m.machines[static_cast<std::size_t>(r.machine)];
    Inspection in;
    in.id = r.id;
    // A stratum and a disturbance show the same panel; only the eyebrow tells them apart.
    in.eyebrow = kind == "stratum" ? "RUN · STRATUM" : "RUN";
    in.title = runLabel(m, r);
    std::string state(r.status);
    // The status is uppercased byte by byte: "running" becomes "RUNNING · 5m", with " · INFERRED"
    // added for inferred runs.
    for (auto &c : state) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    in.state.text = state + " · " + formatDuration(r.durationMs) + (r.inferred ? " · INFERRED" : "");
    in.state.status = r.status;
    Inspection::Group run{"RUN", false, {}};
    run.rows.push_back({"STARTED", localClock(r.startedAt), std::nullopt, std::nullopt});
    if (r.endedAt) run.rows.push_back({"ENDED", localClock(r.endedAt), std::nullopt, std::nullopt});
    run.rows.push_back({"DURATION", formatDuration(r.durationMs), std::nullopt, std::nullopt});
    run.rows.push_back({"TOKENS", formatCount(static_cast<double>(r.tokens.total())), std::nullopt,
                        "input " + formatCount(static_cast<double>(r.tokens.input)) + ", output " +
                            formatCount(static_cast<double>(r.tokens.output)) + ", cache read " +
                            formatCount(static_cast<double>(r.tokens.cacheRead))});
    // A run with failed tool calls gets the failing tone and a count of the failures.
    run.rows.push_back({"TOOL CALLS", std::to_string(r.tools),
                        r.toolErrors ? std::optional<std::string>("failing") : std::nullopt,
                        r.toolErrors ? std::optional<std::string>(std::to_string(r.toolErrors) + " failed")
                                     : std::nullopt});
    if (r.rejected) run.rows.push_back({"REJECTED BY YOU", std::to_string(r.rejected), std::nullopt, std::nullopt});
    // The wait is always labelled as inferred.
    run.rows.push_back({"WAITING ON YOU", formatDuration(r.waitedMs), std::nullopt, std::string("inferred")});
    if (!r.model.empty()) run.rows.push_back({"MODEL", std::string(r.model), std::nullopt, std::nullopt});
    if (r.stopped) run.rows.push_back({"STOPPED", "interrupted by you", std::nullopt, std::nullopt});
    in.groups.push_back(std::move(run));
    Inspection::Group where{"WHERE", true, {}};
    where.rows.push_back({"AGENT", agentName(std::string(r.source)), std::nullopt, std::nullopt});
    where.rows.push_back({"SESSION", s ? (s->title.empty() ? s->id : s->title + " (" + s->id + ")") : std::string(r.session),
                          std::nullopt, std::nullopt});
    where.rows.push_back({"MACHINE", mc.name, std::nullopt, std::nullopt});
    // The session is shown as "title (id)", or just its id when it has no title. If the session is
    // missing, the run's raw session id is shown.
    if (s && !s->cwd.empty()) where.rows.push_back({"DIRECTORY", s->cwd, std::nullopt, std::nullopt});
    where.rows.push_back({"AGENT PROCESS", r.alive ? "running" : "not seen", std::nullopt, std::nullopt});
    in.groups.push_back(std::move(where));
    // These fields stay unset unless the run failed, or unless its session has a file to reveal.
    if (r.status == "failed") in.failure = r.failure.empty() ? std::string("failed") : std::string(r.failure);
    if (s && !s->file.empty()) in.reveal = s->file;
    return in;
}

}  // namespace

// Returns nothing for an unknown kind, an unknown id, or a disturbance whose run is no longer in
// the FIELD. A stratum is shown for any run that exists.
std::optional<Inspection> inspect(const Model &m, const std::string &kind, const std::string &id) {
    if (kind == "disturbance" || kind == "stratum") {
        const Run *r = m.run(id);
        if (!r) return std::nullopt;
        if (kind == "disturbance" && !inField(m, *r)) return std::nullopt;
        return runInspection(m, *r, kind);
    }
    if (kind == "mass") {
        // Runs and sessions refer to a machine by its position in m.machines, so the position i
        // found here is what they are counted against.
        for (std::size_t i = 0; i < m.machines.size(); ++i) {
            const Machine &mc = m.machines[i];
            if (mc.id != id) continue;
            Inspection in;
            in.id = mc.id;
            in.eyebrow = mc.demo ? "MACHINE · DEMO" : "MACHINE";
            in.title = mc.name;
            std::int64_t runs = 0, liveRuns = 0, sessions = 0, tokens = 0;
            for (const auto &r : m.runs)
                if (r.machine == static_cast<int>(i)) {
                    ++runs;
                    liveRuns += live(r) ? 1 : 0;
                    // Token totals are accumulated with addTokenCounts, the same call that sums
                    // the model rows in todayReading.
                    tokens = addTokenCounts(tokens, r.tokens.total());
                }
            for (const auto &s : m.sessions)
                if (s.machine == static_cast<int>(i)) ++sessions;
            in.state.text = liveRuns ? std::to_string(liveRuns) + " RUNNING NOW" : std::string("QUIET");
            if (liveRuns) in.state.status = "running";
            // The counts cover the runs and sessions in the Model, so the group is titled with the
            // window's name.
            Inspection::Group g{m.window, false, {}};
            g.rows.push_back({"RUNS", std::to_string(runs), std::nullopt, std::nullopt});
            g.rows.push_back({"SESSIONS", std::to_string(sessions), std::nullopt, std::nullopt});
            g.rows.push_back({"TOKENS", formatCount(static_cast<double>(tokens)), std::nullopt, std::nullopt});
            in.groups.push_back(std::move(g));
            Inspection::Group meta{"MACHINE", true, {}};
            meta.rows.push_back({"KIND", mc.kind, std::nullopt, std::nullopt});
            // The process snapshot's agent count is shown only on the first machine, and never
            // when that machine is a demo.
            if (i == 0 && !mc.demo) {
                std::int64_t procs = static_cast<std::int64_t>(m.processes.agents.size());
                meta.rows.push_back({"AGENT PROCESSES", std::to_string(procs), std::nullopt, std::nullopt});
            }
            in.groups.push_back(std::move(meta));
            return in;
        }
        return std::nullopt;
    }
    // A coupling is looked up by id and shown as a transfer between its two named ends.
    if (kind == "coupling") {
        for (const auto &c : m.couplings) {
            if (c.id != id) continue;
            Inspection in;
            in.id = c.id;
            in.eyebrow = "TRANSFER · DEMO";
            in.title = c.fromName + " → " + c.toName;
            in.state.text = "TRANSFERRING";
            in.state.status = "running";
            in.groups.push_back({"TRANSFER", true, {{"FROM", c.fromName, std::nullopt, std::nullopt},
                                                     {"TO", c.toName, std::nullopt, std::nullopt}}});
            return in;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tarsel::core
