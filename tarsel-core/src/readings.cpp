#include "readings.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "activity.hpp"
#include "clock.hpp"
#include "landscape.hpp"

namespace tarsel::core {

namespace {

constexpr std::int64_t kHourMs = 3600 * 1000;

bool live(const Run &r) { return r.status == "running" || r.status == "waiting"; }

std::int64_t runEnd(const Model &m, const Run &r) {
    if (r.endedAt) return r.endedAt;
    return live(r) ? m.now : r.lastActivity;
}

std::string plural(std::int64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string percentText(double f) { return std::to_string(static_cast<long long>(std::lround(f * 100))) + "%"; }

std::string agentName(const std::string &source) {
    if (source == "claude") return "Claude Code";
    if (source == "codex") return "Codex";
    if (source == "demo") return "Demo";
    return source;
}

TodayReading::Median medianOf(std::vector<std::int64_t> durations) {
    TodayReading::Median md;
    md.title = "MEDIAN RUN";
    if (durations.empty()) {
        md.text = "—";
        md.absent = true;
        return md;
    }
    std::sort(durations.begin(), durations.end());
    md.text = formatDuration(durations[durations.size() / 2]);
    return md;
}

}  // namespace

bool inField(const Model &m, const Run &r) {
    const Session *s = m.session(r.session);
    if (!s) return false;
    const std::int64_t end = r.endedAt ? r.endedAt : r.lastActivity;
    return live(r) || m.now - end < kRecentEndMs;
}

TodayReading todayReading(const Model &m) {
    TodayReading t;
    t.window = m.window;
    std::int64_t runs = 0, failed = 0, tools = 0, waited = 0, flight = 0, running = 0, waiting = 0;
    Tokens tok;
    std::vector<std::int64_t> allDurations;
    for (const auto &r : m.runs) {
        ++runs;
        if (r.status == "failed") ++failed;
        if (r.status == "running") ++running;
        if (r.status == "waiting") ++waiting;
        tools += r.tools;
        waited += r.waitedMs;
        flight += r.durationMs;
        tok.add(r.tokens);
        allDurations.push_back(r.durationMs);
    }
    std::set<std::string> agents;
    for (const auto &s : m.sessions)
        if (!s.runs.empty()) agents.insert(s.source);

    const std::string span = m.window == "TODAY" ? "today" : "in the last 72 hours";
    if (runs == 0) {
        t.headline = "Nothing has run " + span + ".";
    } else {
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

    t.measures.push_back({"RUNS", std::to_string(runs), failed ? std::optional<std::string>(std::to_string(failed) + " failed")
                                                                 : std::nullopt,
                          false, std::nullopt, failed ? std::optional<std::string>("failing") : std::nullopt});
    t.measures.push_back({"TIME IN FLIGHT", formatDuration(flight), std::string("summed over runs; parallel runs add up"),
                          false, std::nullopt, std::nullopt});
    t.measures.push_back({"TOKENS", formatCount(static_cast<double>(tok.total())), std::nullopt, false, std::nullopt,
                          std::nullopt});
    t.measures.push_back({"TOOL CALLS", std::to_string(tools), std::nullopt, false, std::nullopt, std::nullopt});
    // A person's time: the moments when at least one run waited, never more than the window so far.
    const std::int64_t person = waitingUnion(m.runs, m.windowStart, std::max(m.windowStart, m.now));
    t.measures.push_back({"WAITING ON YOU", formatDuration(person),
                          waited > person ? std::optional<std::string>(formatDuration(waited) + " summed over runs")
                                          : std::nullopt,
                          true,
                          std::string("wall-clock time in which at least one run waited on you: from the end of a "
                                      "turn to your next prompt, and tool calls left unanswered while the agent runs, "
                                      "each pause up to 30 minutes (longer is taken as away); approval prompts are "
                                      "not logged"),
                          std::nullopt});

    // Hours of the window's day: compute time, runs started and the peak of parallel runs.
    const std::int64_t dayStart = m.window == "TODAY" ? m.windowStart : localDayStart(m.now);
    std::int64_t busiestMs = 0;
    int busiestHour = -1;
    // An hour looks only at the runs that can reach it: the runs are by start, and none
    // lasts longer than the longest (a busy day has many runs).
    std::int64_t longest = 0;
    for (const auto &r : m.runs) longest = std::max(longest, std::max(runEnd(m, r), r.startedAt) - r.startedAt);
    for (int h = 0; h < 24; ++h) {
        const std::int64_t a = dayStart + h * kHourMs, b = a + kHourMs;
        TodayReading::Hour hour;
        hour.hour = h;
        std::vector<std::pair<std::int64_t, int>> edges;
        auto from = std::partition_point(m.runs.begin(), m.runs.end(),
                                         [&](const Run &r) { return r.startedAt < a - longest; });
        for (auto it = from; it != m.runs.end() && it->startedAt < b; ++it) {
            const Run &r = *it;
            const std::int64_t s = r.startedAt, e = std::max(runEnd(m, r), r.startedAt);
            if (s >= a && s < b) ++hour.runs;
            const std::int64_t lo = std::max(s, a), hi = std::min(e, b);
            if (hi > lo) {
                hour.computeMs += static_cast<double>(hi - lo);
                edges.push_back({lo, 1});
                edges.push_back({hi, -1});
            } else if (s >= a && s < b) {
                edges.push_back({s, 1});
                edges.push_back({s, -1});
            }
        }
        std::sort(edges.begin(), edges.end(), [](auto &x, auto &y) { return x.first != y.first ? x.first < y.first : x.second > y.second; });
        int cur = 0;
        for (auto &[ts, d] : edges) {
            cur += d;
            hour.peak = std::max<std::int64_t>(hour.peak, cur);
        }
        if (hour.computeMs > static_cast<double>(busiestMs)) {
            busiestMs = static_cast<std::int64_t>(hour.computeMs);
            busiestHour = h;
        }
        t.hours.push_back(hour);
    }
    if (busiestHour >= 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02d:00–%02d:00", busiestHour, (busiestHour + 1) % 24);
        t.busiest = buf;
    }

    // Groups: by model (tokens), by project and by agent (runs).
    {
        TodayReading::Group g{"BY MODEL", {}};
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> byModel;  // tokens, failed runs
        std::map<std::string, std::vector<std::int64_t>> durations;
        for (const auto &r : m.runs) {
            for (auto &[model, n] : r.modelTokens) {
                auto &sum = byModel[std::string(model)].first;
                sum = addTokenCounts(sum, n);
            }
            if (!r.model.empty()) {
                durations[std::string(r.model)].push_back(r.durationMs);
                if (r.status == "failed") ++byModel[std::string(r.model)].second;
            }
        }
        const double total = std::max<double>(1, static_cast<double>(tok.total()));
        std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> rows(byModel.begin(), byModel.end());
        std::stable_sort(rows.begin(), rows.end(), [](auto &a, auto &b) { return a.second.first > b.second.first; });
        for (auto &[model, v] : rows) {
            const double f = static_cast<double>(v.first) / total;
            g.rows.push_back({model, model, formatCount(static_cast<double>(v.first)) + " tokens · " + percentText(f),
                              v.second, f, medianOf(durations[model])});
        }
        t.groups.push_back(std::move(g));
    }
    auto groupBy = [&](const char *title, auto keyOf, auto labelOf) {
        TodayReading::Group g{title, {}};
        std::map<std::string, std::vector<const Run *>> rows;
        for (const auto &r : m.runs) rows[std::string(keyOf(r))].push_back(&r);
        std::vector<std::pair<std::string, std::vector<const Run *>>> sorted(rows.begin(), rows.end());
        std::stable_sort(sorted.begin(), sorted.end(), [](auto &a, auto &b) { return a.second.size() > b.second.size(); });
        for (auto &[key, list] : sorted) {
            std::int64_t nf = 0, n = static_cast<std::int64_t>(list.size());
            std::vector<std::int64_t> d;
            for (auto *r : list) {
                if (r->status == "failed") ++nf;
                d.push_back(r->durationMs);
            }
            const double f = runs ? static_cast<double>(n) / static_cast<double>(runs) : 0;
            g.rows.push_back({key, labelOf(key), plural(n, "run", "runs") + " · " + percentText(f), nf, f, medianOf(d)});
        }
        t.groups.push_back(std::move(g));
    };
    groupBy(
        "BY PROJECT",
        [&](const Run &r) {
            const Session *s = m.session(r.session);
            return s ? s->project : std::string("unknown project");
        },
        [](const std::string &k) { return k; });
    groupBy(
        "BY AGENT", [](const Run &r) { return r.source; }, [](const std::string &k) { return agentName(k); });

    // Token composition.
    const double tt = static_cast<double>(tok.total());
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

    for (const auto &r : m.runs) {
        if (r.status != "failed") continue;
        t.failures.push_back({std::string(r.id), localClock(r.endedAt ? r.endedAt : r.startedAt), runLabel(m, r),
                              r.failure.empty() ? std::string("failed") : std::string(r.failure)});
    }

    t.notAvailable.push_back({"APPROVALS",
                              "Claude Code does not log permission prompts: a tool call left unanswered while the "
                              "agent runs is taken as waiting on you."});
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
    if (s && !s->cwd.empty()) row.context = m.machines[static_cast<std::size_t>(r.machine)].name + ":" + s->cwd;
    if (!r.model.empty()) row.model = std::string(r.model);
    row.status = r.status;
    row.stopped = r.stopped;
    row.durationMs = static_cast<double>(r.durationMs);
    row.inferred = r.inferred;
    row.tokens = static_cast<double>(r.tokens.total());
    row.tools = static_cast<double>(r.tools);
    row.waitedMs = static_cast<double>(r.waitedMs);
    if (inField(m, r)) row.inField = "disturbance";
    return row;
}

LogReading logReading(const Model &m) {
    LogReading l;
    l.window = m.window;
    l.now = static_cast<double>(m.now);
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
    in.eyebrow = kind == "stratum" ? "RUN · STRATUM" : "RUN";
    in.title = runLabel(m, r);
    std::string state(r.status);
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
    run.rows.push_back({"TOOL CALLS", std::to_string(r.tools),
                        r.toolErrors ? std::optional<std::string>("failing") : std::nullopt,
                        r.toolErrors ? std::optional<std::string>(std::to_string(r.toolErrors) + " failed")
                                     : std::nullopt});
    if (r.rejected) run.rows.push_back({"REJECTED BY YOU", std::to_string(r.rejected), std::nullopt, std::nullopt});
    run.rows.push_back({"WAITING ON YOU", formatDuration(r.waitedMs), std::nullopt, std::string("inferred")});
    if (!r.model.empty()) run.rows.push_back({"MODEL", std::string(r.model), std::nullopt, std::nullopt});
    if (r.stopped) run.rows.push_back({"STOPPED", "interrupted by you", std::nullopt, std::nullopt});
    in.groups.push_back(std::move(run));
    Inspection::Group where{"WHERE", true, {}};
    where.rows.push_back({"AGENT", agentName(std::string(r.source)), std::nullopt, std::nullopt});
    where.rows.push_back({"SESSION", s ? (s->title.empty() ? s->id : s->title + " (" + s->id + ")") : std::string(r.session),
                          std::nullopt, std::nullopt});
    where.rows.push_back({"MACHINE", mc.name, std::nullopt, std::nullopt});
    if (s && !s->cwd.empty()) where.rows.push_back({"DIRECTORY", s->cwd, std::nullopt, std::nullopt});
    where.rows.push_back({"AGENT PROCESS", r.alive ? "running" : "not seen", std::nullopt, std::nullopt});
    in.groups.push_back(std::move(where));
    if (r.status == "failed") in.failure = r.failure.empty() ? std::string("failed") : std::string(r.failure);
    if (s && !s->file.empty()) in.reveal = s->file;
    return in;
}

}  // namespace

std::optional<Inspection> inspect(const Model &m, const std::string &kind, const std::string &id) {
    if (kind == "disturbance" || kind == "stratum") {
        const Run *r = m.run(id);
        if (!r) return std::nullopt;
        if (kind == "disturbance" && !inField(m, *r)) return std::nullopt;
        return runInspection(m, *r, kind);
    }
    if (kind == "mass") {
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
                    tokens = addTokenCounts(tokens, r.tokens.total());
                }
            for (const auto &s : m.sessions)
                if (s.machine == static_cast<int>(i)) ++sessions;
            in.state.text = liveRuns ? std::to_string(liveRuns) + " RUNNING NOW" : std::string("QUIET");
            if (liveRuns) in.state.status = "running";
            Inspection::Group g{m.window, false, {}};
            g.rows.push_back({"RUNS", std::to_string(runs), std::nullopt, std::nullopt});
            g.rows.push_back({"SESSIONS", std::to_string(sessions), std::nullopt, std::nullopt});
            g.rows.push_back({"TOKENS", formatCount(static_cast<double>(tokens)), std::nullopt, std::nullopt});
            in.groups.push_back(std::move(g));
            Inspection::Group meta{"MACHINE", true, {}};
            meta.rows.push_back({"KIND", mc.kind, std::nullopt, std::nullopt});
            if (i == 0 && !mc.demo) {
                std::int64_t procs = static_cast<std::int64_t>(m.processes.agents.size());
                meta.rows.push_back({"AGENT PROCESSES", std::to_string(procs), std::nullopt, std::nullopt});
            }
            in.groups.push_back(std::move(meta));
            return in;
        }
        return std::nullopt;
    }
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
