/*
 * Answers a ReadingRequest (a query, a scope, an optional focus and an optional grouping) over the
 * runs of a live Model and an optional history Model, producing both a structured ActivityReading
 * and its plain text. activityReading builds a Reader whose read() picks the window, gathers the
 * runs touching it, interprets the focus and hands off to one reading builder. Each builder fills
 * the shared r_ with a title, verdict, finding, reasons, observation rows and evidence, which
 * text() then flattens. Free helpers aggregate runs into Totals, measure unions of intervals and
 * split percentages that add up to 100. Others parse and print request paths and quote shell
 * words, and todayText and logText lay out two other readings as text.
 */
#include "activity.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

#include "clock.hpp"
#include "landscape.hpp"

namespace tarsel::core {

namespace {

using Query = ReadingRequest::Query;
using Scope = ReadingRequest::Scope;
using Evidence = ActivityReading::Evidence;
using Row = ActivityReading::Row;

// All times here are epoch milliseconds, so these constants are minutes and hours in milliseconds.
constexpr std::int64_t kMinute = 60 * 1000, kHour = 60 * kMinute;
// Collects come every few seconds while the app runs; a longer silence is a gap.
constexpr std::int64_t kStaleCollectMs = 5 * kMinute;

// These are the only groupings parseActivityQuery accepts for "by"; keyOf and breakdown depend on
// that limit.
const std::set<std::string> kBys = {"executor", "model", "project", "agent"};
// A focus that equals one of these words exactly is taken as a topic before any prefix or name is
// tried.
const std::set<std::string> kTopics = {"lifecycle", "duration", "tokens", "waits", "errors"};

bool liveStatus(const Run &r) { return r.status == "running" || r.status == "waiting"; }

// An endedAt of 0 means there is no logged end. A running or waiting run then extends to the
// Model's now, and any other run stops at its last activity.
std::int64_t runEnd(const Model &m, const Run &r) {
    if (r.endedAt) return r.endedAt;
    return liveStatus(r) ? m.now : r.lastActivity;
}

// Known source ids get display names; any other id is returned unchanged.
std::string agentLabel(std::string_view source) {
    if (source == "claude") return "Claude Code";
    if (source == "codex") return "Codex";
    if (source == "demo") return "Demo";
    if (source == "processes") return "Process table";
    return std::string(source);
}

std::string upper(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Only exactly 1 takes the singular, so 0 reads "0 runs" and 1200 reads "1,200 runs".
std::string plural(std::int64_t n, const char *one, const char *many) {
    return groupedCount(n) + " " + (n == 1 ? one : many);
}

// Milliseconds are truncated to whole seconds and converted in the local time zone with the
// reentrant localtime_r.
std::tm localTm(std::int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// "Tue 4 Aug".
std::string localDate(std::int64_t ms) {
    const std::tm tm = localTm(ms);
    static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return std::string(days[tm.tm_wday]) + " " + std::to_string(tm.tm_mday) + " " + months[tm.tm_mon];
}

std::string dateClock(std::int64_t ms) { return localDate(ms) + " " + localClock(ms); }

// Each step asks localDayStart for the instant one millisecond before the current day start, which
// lies in the previous day. With n = 6 from today's start the result is six days back, so with
// today the span covers seven days.
std::int64_t daysBack(std::int64_t dayStart, int n) {
    for (int i = 0; i < n; ++i) dayStart = localDayStart(dayStart - 1);
    return dayStart;
}

// Percentages of parts that add up to 100 (largest remainders get the rounding).
std::vector<int> percents(const std::vector<double> &parts) {
    // Uses the largest-remainder method: each part gets the floor of its exact share, and the
    // points still missing go one each to the largest fractions. For {1, 1, 1} each exact share is
    // 33.33 and the floors sum to 99. The remainders tie, and the stable sort keeps index order,
    // so the result is {34, 33, 33]. A total of 0 or less returns all zeros.
    double total = 0;
    for (double p : parts) total += p;
    std::vector<int> out(parts.size(), 0);
    if (total <= 0) return out;
    std::vector<std::pair<double, std::size_t>> rest;
    int used = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const double exact = parts[i] * 100.0 / total;
        out[i] = static_cast<int>(std::floor(exact));
        used += out[i];
        rest.push_back({exact - out[i], i});
    }
    std::stable_sort(rest.begin(), rest.end(), [](auto &a, auto &b) { return a.first > b.first; });
    // At most one point goes to each part. The floors fall short of 100 by less than the number of
    // parts, so the loop ends before rest is used up.
    for (std::size_t k = 0; used < 100 && k < rest.size(); ++k, ++used) ++out[rest[k].second];
    return out;
}

// Compares a to the baseline b. Equal values, including 0 and 0, give "same"; a zero baseline
// gives "new"; otherwise the signed change is rounded to a whole percent. 150 against 100 gives
// "+50%", and 0 against 100 gives "-100%".
std::string changeText(std::int64_t a, std::int64_t b) {
    if (a == b) return "same";
    if (b == 0) return "new";
    const double pct = (static_cast<double>(a) - static_cast<double>(b)) * 100.0 / static_cast<double>(b);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+.0f%%", pct);
    return buf;
}

// One run and the Model it belongs to (its session and machine are there).
struct Item {
    // Holds raw pointers into a Model, so an Item is valid only while the ActivityInput's Models
    // live.
    const Run *r;
    const Model *m;
    // The lookup is by the run's session id; projectOf and runReading check for a null result.
    const Session *session() const { return m->session(r->session); }
};

struct Window {
    std::string name;
    std::int64_t from = 0, to = 0;
};

// flightMs is summed over runs, while busyMs and personWaitMs are wall-clock unions within the
// window; peak is the most runs overlapping at one instant.
struct Totals {
    std::int64_t runs = 0, failed = 0, stopped = 0, running = 0, waiting = 0, idle = 0, completed = 0, inferred = 0;
    std::int64_t tools = 0, toolErrors = 0, rejected = 0;
    Tokens tokens;
    std::int64_t flightMs = 0, busyMs = 0, agentWaitMs = 0, personWaitMs = 0, longestMs = 0, waits = 0;
    int peak = 0;
};

// Any status other than failed, running, waiting or idle counts as completed. The stopped and
// inferred flags are counted on top of that status, not instead of it.
Totals totalsOf(const std::vector<Item> &items, const Window &w) {
    Totals t;
    std::vector<std::pair<std::int64_t, std::int64_t>> busy, waits;
    std::vector<std::pair<std::int64_t, int>> edges;
    for (const auto &it : items) {
        const Run &r = *it.r;
        ++t.runs;
        if (r.status == "failed") ++t.failed;
        else if (r.status == "running") ++t.running;
        else if (r.status == "waiting") ++t.waiting;
        else if (r.status == "idle") ++t.idle;
        else ++t.completed;
        if (r.stopped) ++t.stopped;
        if (r.inferred) ++t.inferred;
        t.tools += r.tools;
        t.toolErrors += r.toolErrors;
        t.rejected += r.rejected;
        t.tokens.add(r.tokens);
        t.flightMs += r.durationMs;
        t.agentWaitMs += r.waitedMs;
        if (r.waitedMs > 0) ++t.waits;
        t.longestMs = std::max(t.longestMs, r.durationMs);
        // Taking the max with startedAt keeps an end logged before the start from producing a
        // negative interval.
        const std::int64_t end = std::max(runEnd(*it.m, r), r.startedAt);
        busy.push_back({r.startedAt, end});
        const std::int64_t lo = std::max(r.startedAt, w.from), hi = std::min(end, w.to);
        // Only runs overlapping the window add edges. hi equal to lo still counts, so a run
        // touching the window at one instant raises the peak.
        if (hi >= lo) edges.push_back({lo, 1}), edges.push_back({hi, -1});
        if (auto wi = waitInterval(r)) waits.push_back(*wi);
    }
    t.busyMs = unionLength(std::move(busy), w.from, w.to);
    t.personWaitMs = unionLength(std::move(waits), w.from, w.to);
    // At equal times +1 sorts before -1, so a run ending exactly when another starts counts as
    // overlapping. Runs [0,10] and [10,20] give a peak of 2.
    std::sort(edges.begin(), edges.end(),
              [](auto &a, auto &b) { return a.first != b.first ? a.first < b.first : a.second > b.second; });
    int cur = 0;
    for (auto &[ts, d] : edges) t.peak = std::max(t.peak, cur += d);
    return t;
}

// For an even count this returns the upper of the two middle values: {1,2,3,4} gives 3. Empty
// input gives 0.
std::int64_t median(std::vector<std::int64_t> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The focus of a request, as understood.
struct Focus {
    enum Kind { none, topic, model, project, agent, executor, run, reason, status, unknown } kind = none;
    std::string value;
};

// Builds keys such as "claude.sub@m1": the source, ".sub" for depth above 0 or ".main" otherwise,
// then the machine id. The run's machine index must be valid for its Model.
std::string executorKey(const Item &it) {
    const Run &r = *it.r;
    return std::string(r.source) + (r.depth > 0 ? ".sub" : ".main") + "@" +
           it.m->machines[static_cast<std::size_t>(r.machine)].id;
}

// Parses a key from executorKey back into a label. The machine name comes from the first matching
// machine id across the items' Models; with no match, or with the empty list focusLabel passes,
// the raw id is shown.
std::string executorLabel(const std::string &key, bool withMachine, const std::vector<Item> &items) {
    const auto dot = key.find('.'), at = key.find('@');
    std::string label = agentLabel(key.substr(0, dot));
    if (dot != std::string::npos && key.compare(dot, 4, ".sub") == 0) label += " subagents";
    if (withMachine && at != std::string::npos) {
        const std::string id = key.substr(at + 1);
        std::string name = id;
        for (const auto &it : items)
            for (const auto &mc : it.m->machines)
                if (mc.id == id) name = mc.name;
        label += " on " + name;
    }
    return label;
}

std::string projectOf(const Item &it) {
    const Session *s = it.session();
    return s ? s->project : std::string("unknown project");
}

// The value of a run along a dimension ("model" is the model that did most of its work).
std::string keyOf(const Item &it, const std::string &by) {
    if (by == "project") return projectOf(it);
    if (by == "agent") return std::string(it.r->source);
    if (by == "executor") return executorKey(it);
    return it.r->model.empty() ? std::string() : std::string(it.r->model);
}

class Reader {
public:
    // Keeps references only, so the input and the request must outlive read().
    Reader(const ActivityInput &in, const ReadingRequest &request) : in_(in), req_(request) {}

    ActivityReading read();

private:
    // The windows.
    Window current(Scope scope) const {
        // For today, the window runs from the live Model's window start to now and carries that
        // Model's own window name. For the last seven days, it runs from the local start of six
        // days back to now.
        const Model &live = *in_.live;
        if (scope == Scope::today)
            return {live.window == "TODAY" ? "TODAY" : live.window, live.windowStart, in_.now};
        return {"LAST 7 DAYS", daysBack(localDayStart(in_.now), 6), in_.now};
    }
    // B always has A's length, so the comparison is like for like. At 14:30 with a TODAY window, A
    // is 00:00–14:30 and B is yesterday 00:00–14:30. Any other today window is shifted back 72
    // hours, and a week is shifted back seven local days.
    Window previous(Scope scope) const {
        const Window a = current(scope);
        const std::int64_t span = a.to - a.from;
        if (scope == Scope::today) {
            if (in_.live->window == "TODAY") {
                const std::int64_t y = daysBack(a.from, 1);
                return {"YESTERDAY", y, y + span};
            }
            return {"THE 72 HOURS BEFORE", a.from - 72 * kHour, a.from - 72 * kHour + span};
        }
        const std::int64_t b = daysBack(a.from, 7);
        return {"THE 7 DAYS BEFORE", b, b + span};
    }
    std::string windowText(const Window &w) const {
        // Measuring the day at to − 1 lets a window ending exactly at midnight print as a single
        // day.
        const bool sameDay = localDayStart(w.from) == localDayStart(std::max(w.from, w.to - 1));
        if (sameDay) return w.name + " · " + localDate(w.from) + " " + localClock(w.from) + "–" + localClock(w.to);
        return w.name + " · " + dateClock(w.from) + " – " + dateClock(w.to);
    }

    // The runs touching a window: the live Model's for its own window (so every figure
    // equals TODAY's and the LOG's), else the live Model's and the past days' together.
    std::vector<Item> runsIn(const Window &w) const {
        std::vector<Item> out;
        const Model &live = *in_.live;
        // A window that starts at the live Model's window start and reaches now takes every live
        // run unfiltered and returns before merging history or sorting, so its figures match the
        // live views.
        const bool liveWindow = w.from == live.windowStart && w.to >= in_.now;
        for (const auto &r : live.runs) {
            // The overlap test is inclusive at both ends, so a run ending exactly at w.from is
            // included.
            if (liveWindow || (r.startedAt <= w.to && std::max(runEnd(live, r), r.startedAt) >= w.from))
                out.push_back({&r, &live});
        }
        if (liveWindow || !in_.history) return out;
        const Model &h = *in_.history;
        for (const auto &r : h.runs) {
            // What touches the live window is the live Model's (judged now, not when the past was read).
            const std::int64_t end = std::max(runEnd(h, r), r.startedAt);
            if (end >= live.windowStart || liveStatus(r)) continue;
            if (r.startedAt > w.to || end < w.from) continue;
            if (live.run(r.id)) continue;
            out.push_back({&r, &h});
        }
        // The result is sorted by start time only when history runs were merged in.
        std::sort(out.begin(), out.end(), [](const Item &a, const Item &b) { return a.r->startedAt < b.r->startedAt; });
        return out;
    }

    // Looks in the live Model first, so a run present in both resolves to the live copy. It
    // searches whole Models, not one window.
    std::optional<Item> findRun(std::string_view id) const {
        if (const Run *r = in_.live->run(id)) return Item{r, in_.live.get()};
        if (in_.history)
            if (const Run *r = in_.history->run(id)) return Item{r, in_.history.get()};
        return std::nullopt;
    }

    // Precedence runs in this order: exact topic words, then prefixed forms, then a bare value
    // matched as a run id anywhere, then as a model, agent or project among the window's items;
    // anything else is unknown. "tokens" is always the topic, even if a project carries that name.
    // A prefix alone, such as "model:", yields an empty value.
    Focus understand(const std::optional<std::string> &focus, const std::vector<Item> &items) const {
        Focus f;
        if (!focus) return f;
        const std::string &v = *focus;
        if (kTopics.count(v)) return {Focus::topic, v};
        static const std::pair<const char *, Focus::Kind> prefixes[] = {
            {"model:", Focus::model}, {"project:", Focus::project}, {"agent:", Focus::agent},
            {"executor:", Focus::executor}, {"run:", Focus::run}, {"reason:", Focus::reason},
            {"status:", Focus::status}};
        for (auto &[p, kind] : prefixes)
            if (v.rfind(p, 0) == 0) return {kind, v.substr(std::string_view(p).size())};
        // A bare name, as a person types it: a run, a model, an agent or a project.
        if (findRun(v)) return {Focus::run, v};
        for (const auto &it : items)
            if (it.r->model == v) return {Focus::model, v};
        for (const auto &it : items)
            if (it.r->source == v) return {Focus::agent, v};
        for (const auto &it : items)
            if (projectOf(it) == v) return {Focus::project, v};
        return {Focus::unknown, v};
    }

    // A model focus matches the run's main model or any model that has tokens in the run.
    // "status:stopped" matches the stopped flag whatever the status. Kinds that do not filter
    // match every run.
    bool matches(const Focus &f, const Item &it) const {
        const Run &r = *it.r;
        switch (f.kind) {
        case Focus::model:
            if (r.model == f.value) return true;
            for (auto &[name, n] : r.modelTokens)
                if (name == f.value) return true;
            return false;
        case Focus::project: return projectOf(it) == f.value;
        case Focus::agent: return r.source == f.value;
        case Focus::executor: return executorKey(it) == f.value;
        case Focus::run: return r.id == f.value;
        case Focus::reason: return r.status == "failed" && reasonOf(r) == f.value;
        case Focus::status: return r.status == f.value || (f.value == "stopped" && r.stopped);
        default: return true;
        }
    }
    // A failure without a logged reason is grouped under the reason "failed".
    static std::string reasonOf(const Run &r) { return r.failure.empty() ? std::string("failed") : std::string(r.failure); }

    // These are the kinds that filter runs; a topic or a run focus selects a reading instead of
    // filtering.
    bool entityFocus(const Focus &f) const {
        return f.kind == Focus::model || f.kind == Focus::project || f.kind == Focus::agent ||
               f.kind == Focus::executor || f.kind == Focus::reason || f.kind == Focus::status;
    }
    std::string focusLabel(const Focus &f) const {
        switch (f.kind) {
        case Focus::model: return "model " + f.value;
        case Focus::project: return "project " + f.value;
        case Focus::agent: return agentLabel(f.value);
        case Focus::executor: return executorLabel(f.value, true, {});
        case Focus::reason: return "runs that failed with \u201C" + f.value + "\u201D";
        case Focus::status: return f.value + " runs";
        default: return f.value;
        }
    }

    // Tokens of the runs, only the focused model's share under a model focus.
    std::int64_t tokensOf(const Item &it, const Focus &f) const {
        if (f.kind != Focus::model) return it.r->tokens.total();
        std::int64_t n = 0;
        for (auto &[name, v] : it.r->modelTokens)
            if (name == f.value) n = addTokenCounts(n, v);
        return n;
    }

    // Builds the follow-up request an evidence row links to. It keeps the current scope and
    // defaults to a summary with no grouping.
    ReadingRequest with(std::optional<std::string> focus, Query q = Query::summary,
                        std::optional<std::string> by = std::nullopt) const {
        return ReadingRequest{q, req_.scope, std::move(focus), std::move(by)};
    }

    Evidence runEvidence(const Item &it) const {
        const Run &r = *it.r;
        Evidence e;
        e.k = runLabel(*it.m, r);
        std::string t = dateClock(r.startedAt) + " · " + upper(std::string(r.status)) + " · " + formatDuration(r.durationMs);
        if (!r.model.empty()) t += " · " + std::string(r.model);
        if (r.status == "failed") t += " · " + reasonOf(r);
        e.t = t;
        e.v = formatCount(static_cast<double>(r.tokens.total())) + " tokens";
        // Failed takes precedence over inferred when the evidence kind is chosen.
        e.e = r.status == "failed" ? "failed" : (r.inferred ? "inferred" : "observed");
        e.focus = with("run:" + std::string(r.id));
        return e;
    }

    // Failed runs first (latest first), then the longest.
    std::vector<Evidence> notableRuns(const std::vector<Item> &items, std::size_t most) const {
        std::vector<const Item *> failed, rest;
        for (const auto &it : items) (it.r->status == "failed" ? failed : rest).push_back(&it);
        std::sort(failed.begin(), failed.end(), [](auto a, auto b) { return a->r->startedAt > b->r->startedAt; });
        std::sort(rest.begin(), rest.end(), [](auto a, auto b) {
            return a->r->durationMs != b->r->durationMs ? a->r->durationMs > b->r->durationMs : a->r->startedAt > b->r->startedAt;
        });
        std::vector<Evidence> out;
        for (auto *it : failed)
            if (out.size() < most) out.push_back(runEvidence(*it));
        for (auto *it : rest)
            if (out.size() < most) out.push_back(runEvidence(*it));
        return out;
    }

    // Partial: a source failing, or not yet collected, for part of the window.
    void qualify(const Window &w, const std::string &which) {
        const std::string in = which.empty() ? "" : " (" + which + ")";
        if (!in_.coverage) {
            r_.partial = true;
            // A missing coverage means the store holds nothing, so no further check applies.
            r_.reasons.push_back({"!", "Nothing has been collected into the store yet" + in + "."});
            return;
        }
        if (w.from < in_.coverage->from) {
            r_.partial = true;
            r_.reasons.push_back(
                {"!", "The store holds the logs only from " + dateClock(in_.coverage->from) + " on" + in + "; " +
                          (in_.backfilling ? "older logs are being read in the background."
                                           : "older logs were not read.")});
        }
        // The window end may run up to kStaleCollectMs past the last collect. With the last
        // collect at 12:00, a window ending at 12:04 is whole and one ending at 12:06 is partial.
        if (w.to > in_.coverage->to + kStaleCollectMs)
            r_.partial = true, r_.reasons.push_back({"!", "Nothing has been collected since " +
                                                              dateClock(in_.coverage->to) + in + "."});
        for (const auto &s : in_.sources) {
            if (s.presence != "failed") continue;
            // A source that never succeeded gets since = 0, so it always qualifies and its reason
            // omits the time of a last good read.
            const std::int64_t since = s.lastSuccessAt ? static_cast<std::int64_t>(*s.lastSuccessAt) : 0;
            if (w.to <= since) continue;
            r_.partial = true;
            r_.reasons.push_back({"!", agentLabel(s.id) + " is failing" +
                                           (since ? " since its last good read at " + dateClock(since) : std::string()) +
                                           in + (s.error ? ": " + *s.error : std::string()) + "."});
        }
    }

    void summary(const Window &w, const std::vector<Item> &all, const Focus &f);
    void runReading(const Item &it, const Window &w);
    void lifecycle(const Window &w, const std::vector<Item> &items);
    void duration(const Window &w, const std::vector<Item> &items);
    void tokens(const Window &w, const std::vector<Item> &items, const Focus &f);
    void waits(const Window &w, const std::vector<Item> &items);
    void sourcesReading(const Window &w);
    void breakdown(const Window &w, const std::vector<Item> &items, const Focus &f, bool errors);
    void compare();
    void observationOf(const Totals &t, const Window &w);
    void notFound(const Focus &f, const Window &w);
    std::string text() const;

    const ActivityInput &in_;
    const ReadingRequest &req_;
    // Every builder appends to this one result, so each read() call has to begin from a fresh
    // Reader.
    ActivityReading r_;
};

// Rows are pushed in a fixed order, and TOKENS is always index 2; summary and breakdown overwrite
// that index by position. AT ONCE appears only when runs overlapped.
void Reader::observationOf(const Totals &t, const Window &w) {
    auto &o = r_.observation;
    o.push_back({"RUNS", groupedCount(t.runs) + (t.failed ? " · " + groupedCount(t.failed) + " failed" : "")});
    o.push_back({"IN FLIGHT", formatDuration(t.flightMs) + " summed · " + formatDuration(t.busyMs) + " wall clock"});
    o.push_back({"TOKENS", groupedCount(t.tokens.total())});
    o.push_back({"TOOL CALLS", groupedCount(t.tools) + (t.toolErrors ? " · " + groupedCount(t.toolErrors) + " failed" : "")});
    o.push_back({"WAITING ON YOU", formatDuration(t.personWaitMs) + " of " + formatDuration(w.to - w.from)});
    if (t.peak > 1) o.push_back({"AT ONCE", "up to " + std::to_string(t.peak) + " runs"});
}

void Reader::summary(const Window &w, const std::vector<Item> &all, const Focus &f) {
    std::vector<Item> items;
    for (const auto &it : all)
        if (matches(f, it)) items.push_back(it);
    // Under an entity focus with no matching run, the reading becomes notFound. Topic and empty
    // focuses let every run through.
    if (entityFocus(f) && items.empty()) return notFound(f, w);
    const Totals t = totalsOf(items, w);
    std::int64_t tokens = 0;
    // Under a model focus this sum counts only that model's share, so it can be smaller than
    // t.tokens.total().
    for (const auto &it : items) tokens = addTokenCounts(tokens, tokensOf(it, f));
    const std::string who = entityFocus(f) ? focusLabel(f) : std::string();
    r_.title = (who.empty() ? "Summary" : "Summary of " + who) + ", " + w.name;
    if (t.runs == 0) {
        r_.verdict = "NOTHING RAN";
        r_.finding = "Nothing has run " + (req_.scope == Scope::today ? std::string("in this window") : "in the last 7 days") + ".";
    } else {
        r_.verdict = upper(plural(t.runs, "run", "runs")) + (t.failed ? " · " + groupedCount(t.failed) + " FAILED" : "");
        std::string finding = plural(t.runs, "run", "runs") + " took " + formatDuration(t.flightMs) +
                              " in flight and " + formatCount(static_cast<double>(tokens)) + " tokens";
        if (t.failed) finding += "; " + plural(t.failed, "run", "runs") + " failed";
        if (t.running || t.waiting)
            finding += "; now " + groupedCount(t.running) + " running, " + groupedCount(t.waiting) + " waiting on you";
        r_.finding = finding + ".";
    }
    observationOf(t, w);
    if (f.kind == Focus::model) r_.observation[2] = {"TOKENS", groupedCount(tokens) + " by " + f.value};
    if (req_.scope == Scope::last7d && !entityFocus(f)) {
        // The week day by day, then its failures.
        r_.evidenceCaption = "DAY BY DAY";
        // Adding 26 hours to a day start and taking localDayStart always lands on the next local
        // day, for days of 23, 24 or 25 hours.
        for (std::int64_t day = localDayStart(w.from); day < w.to; day = localDayStart(day + 26 * kHour)) {
            const std::int64_t next = localDayStart(day + 26 * kHour);
            std::int64_t runs = 0, failed = 0, tok = 0;
            for (const auto &it : items)
                if (it.r->startedAt >= day && it.r->startedAt < next) {
                    ++runs;
                    failed += it.r->status == "failed";
                    tok = addTokenCounts(tok, it.r->tokens.total());
                }
            Evidence e;
            e.k = localDate(day);
            e.t = plural(runs, "run started", "runs started") + (failed ? " · " + groupedCount(failed) + " failed" : "");
            e.v = formatCount(static_cast<double>(tok)) + " tokens";
            // A day is marked not collected only if it ends, taken as 24 hours after its start, at
            // or before the start of coverage.
            e.e = in_.coverage && day + 24 * kHour <= in_.coverage->from ? "not collected" : "observed";
            r_.evidence.push_back(std::move(e));
        }
        // Only the failed entries among the top five notable runs are appended after the days.
        for (auto &e : notableRuns(items, 5))
            if (e.e == "failed") r_.evidence.push_back(std::move(e));
    } else {
        r_.evidenceCaption = t.failed ? "FAILED, THEN LONGEST RUNS" : "LONGEST RUNS";
        r_.evidence = notableRuns(items, 8);
    }
}

// A run asked for by id is shown even if it lies outside the window; only a qualification says so.
void Reader::runReading(const Item &it, const Window &w) {
    const Run &r = *it.r;
    const Session *s = it.session();
    r_.title = "Run " + runLabel(*it.m, r);
    const std::int64_t end = std::max(runEnd(*it.m, r), r.startedAt);
    if (r.startedAt > w.to || end < w.from)
        r_.qualification = "This run lies outside " + w.name + "; it is shown as the store has it.";
    r_.verdict = upper(std::string(r.status)) + (r.stopped ? " · STOPPED BY YOU" : "");
    std::string finding = "Started " + dateClock(r.startedAt) + ", " + formatDuration(r.durationMs) +
                          (liveStatus(r) ? " so far" : " in flight") + ", " +
                          formatCount(static_cast<double>(r.tokens.total())) + " tokens, " +
                          plural(r.tools, "tool call", "tool calls");
    if (r.status == "failed") finding += "; it failed: " + reasonOf(r);
    r_.finding = finding + ".";
    if (r.inferred) r_.reasons.push_back({"·", "Its start, end or status is inferred from the log, not logged as such."});
    auto &o = r_.observation;
    o.push_back({"STARTED", dateClock(r.startedAt)});
    if (r.endedAt) o.push_back({"ENDED", dateClock(r.endedAt)});
    o.push_back({"DURATION", formatDuration(r.durationMs)});
    o.push_back({"TOKENS", groupedCount(r.tokens.total())});
    o.push_back({"TOOL CALLS", groupedCount(r.tools) + (r.toolErrors ? " · " + groupedCount(r.toolErrors) + " failed" : "") +
                                   (r.rejected ? " · " + groupedCount(r.rejected) + " rejected" : "")});
    o.push_back({"WAITED", formatDuration(r.waitedMs)});
    o.push_back({"AGENT", agentLabel(r.source) + (r.depth > 0 ? " (subagent)" : "")});
    if (s && !s->cwd.empty()) o.push_back({"DIRECTORY", it.m->machines[static_cast<std::size_t>(r.machine)].name + ":" + s->cwd});
    r_.evidenceCaption = "WHAT IT TOUCHED";
    std::vector<double> parts;
    for (auto &[name, n] : r.modelTokens) parts.push_back(static_cast<double>(n));
    // The percentages follow modelTokens order, so pct[i] belongs to the i-th model in the loop
    // below.
    const auto pct = percents(parts);
    for (std::size_t i = 0; i < r.modelTokens.size(); ++i) {
        const auto &[name, n] = r.modelTokens[i];
        r_.evidence.push_back({std::string(name), std::string("model"),
                               formatCount(static_cast<double>(n)) + " · " + std::to_string(pct[i]) + "%", "observed",
                               with("model:" + std::string(name))});
    }
    r_.evidence.push_back({projectOf(it), std::string("project"), "", "observed", with("project:" + projectOf(it))});
    r_.evidence.push_back({agentLabel(r.source), std::string("agent"), "", "observed", with("agent:" + std::string(r.source))});
    if (r.status == "failed")
        r_.evidence.push_back({reasonOf(r), std::string("failure"), "", "failed", with("reason:" + reasonOf(r))});
    // Its session's other turns in the window.
    if (s)
        for (int idx : s->runs) {
            const Run &o2 = it.m->runs[static_cast<std::size_t>(idx)];
            // continue instead of break means the loop still visits every session run, but
            // evidence stops growing at 12 entries.
            if (o2.id == r.id || r_.evidence.size() >= 12) continue;
            r_.evidence.push_back(runEvidence({&o2, it.m}));
        }
}

void Reader::lifecycle(const Window &w, const std::vector<Item> &items) {
    const Totals t = totalsOf(items, w);
    r_.title = "How runs ended, " + w.name;
    // Stopped runs are not added, because a stopped run is already counted as completed or failed.
    const std::int64_t ended = t.completed + t.failed;
    r_.verdict = t.runs ? upper(groupedCount(ended) + " of " + plural(t.runs, "run", "runs") + " ended") : "NOTHING RAN";
    r_.finding = groupedCount(t.completed) + " completed, " + groupedCount(t.failed) + " failed, " +
                 groupedCount(t.stopped) + " stopped by you; " + groupedCount(t.running + t.waiting) +
                 " still in flight and " + groupedCount(t.idle) + " gone quiet without an end.";
    r_.reasons.push_back({"·", "A run is one prompt and the agent's work on it; a later prompt ends the one before."});
    if (t.inferred)
        r_.reasons.push_back({"·", groupedCount(t.inferred) + " of them have an inferred start, end or status."});
    observationOf(t, w);
    struct S {
        const char *word, *status;
        std::int64_t n;
    } rows[] = {{"completed", "completed", t.completed}, {"failed", "failed", t.failed}, {"stopped by you", "stopped", t.stopped},
                {"running", "running", t.running}, {"waiting on you", "waiting", t.waiting}, {"quiet, no end logged", "idle", t.idle}};
    std::vector<double> parts;
    for (auto &s : rows)
        if (std::string_view(s.status) != "stopped") parts.push_back(static_cast<double>(s.n));
    const auto pct = percents(parts);
    r_.evidenceCaption = "BY HOW THEY ENDED";
    std::size_t p = 0;
    for (auto &s : rows) {
        const bool stopped = std::string_view(s.status) == "stopped";
        // The share index advances only for rows that fed parts and is read before the zero-count
        // skip, so pct stays aligned with rows even when counts are 0.
        const int share = stopped ? 0 : pct[p++];
        if (!s.n) continue;
        Evidence e{s.word, stopped ? std::optional<std::string>("counted with completed or failed") : std::nullopt,
                   groupedCount(s.n) + (stopped ? "" : " · " + std::to_string(share) + "%"),
                   std::string_view(s.status) == "idle" ? "inferred" : "observed", with(std::string("status:") + s.status)};
        r_.evidence.push_back(std::move(e));
    }
}

void Reader::duration(const Window &w, const std::vector<Item> &items) {
    const Totals t = totalsOf(items, w);
    r_.title = "Time in flight, " + w.name;
    std::vector<std::int64_t> d;
    for (const auto &it : items) d.push_back(it.r->durationMs);
    std::sort(d.begin(), d.end());
    // The p90 index is min(n − 1, n × 9 / 10): 10 runs use index 9, 20 runs index 18, and 5 runs
    // index 4.
    const std::int64_t med = median(d), p90 = d.empty() ? 0 : d[std::min(d.size() - 1, d.size() * 9 / 10)];
    r_.verdict = formatDuration(t.flightMs) + " IN FLIGHT";
    r_.finding = t.runs ? "Runs took " + formatDuration(med) + " at the median and " + formatDuration(p90) +
                              " at the 90th percentile; the agents were at work " + formatDuration(t.busyMs) +
                              " of the wall clock, up to " + std::to_string(std::max(t.peak, 1)) + " at once."
                        : std::string("Nothing ran.");
    r_.reasons.push_back({"·", "In flight is summed over runs, so parallel runs add up; wall clock counts each moment once."});
    observationOf(t, w);
    r_.observation.push_back({"MEDIAN RUN", formatDuration(med)});
    r_.observation.push_back({"LONGEST", formatDuration(t.longestMs)});
    struct B {
        const char *label;
        std::int64_t lo, hi;
    } buckets[] = {{"under 1 minute", 0, kMinute}, {"1 to 5 minutes", kMinute, 5 * kMinute},
                   {"5 to 15 minutes", 5 * kMinute, 15 * kMinute}, {"15 to 60 minutes", 15 * kMinute, kHour},
                   {"an hour or more", kHour, INT64_MAX}};
    std::vector<double> parts;
    std::vector<std::int64_t> counts;
    for (auto &b : buckets) {
        std::int64_t n = 0;
        for (auto x : d) n += x >= b.lo && x < b.hi;
        counts.push_back(n);
        parts.push_back(static_cast<double>(n));
    }
    const auto pct = percents(parts);
    r_.evidenceCaption = "RUNS BY LENGTH, THEN THE LONGEST";
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (counts[i])
            r_.evidence.push_back({buckets[i].label, std::nullopt,
                                   groupedCount(counts[i]) + " · " + std::to_string(pct[i]) + "%", "observed", std::nullopt});
    std::vector<const Item *> longest;
    for (const auto &it : items) longest.push_back(&it);
    std::sort(longest.begin(), longest.end(), [](auto a, auto b) { return a->r->durationMs > b->r->durationMs; });
    for (std::size_t i = 0; i < longest.size() && i < 5; ++i) r_.evidence.push_back(runEvidence(*longest[i]));
}

void Reader::tokens(const Window &w, const std::vector<Item> &items, const Focus &f) {
    (void)f;
    const Totals t = totalsOf(items, w);
    const Tokens &k = t.tokens;
    r_.title = "Tokens, " + w.name;
    r_.verdict = formatCount(static_cast<double>(k.total())) + " TOKENS";
    const double total = static_cast<double>(k.total());
    const auto cachedShare = total > 0 ? static_cast<int>(std::lround(static_cast<double>(k.cacheRead) * 100 / total)) : 0;
    r_.finding = t.runs ? groupedCount(k.total()) + " tokens over " + plural(t.runs, "run", "runs") + "; " +
                              std::to_string(cachedShare) + "% of them were prompt tokens read from the cache."
                        : std::string("Nothing ran, so no tokens were used.");
    r_.reasons.push_back({"·", "Claude Code logs each model response's usage; Codex logs running totals, read as their "
                               "differences. Both are counted as logged, never estimated."});
    r_.reasons.push_back({"·", "Input counts uncached prompt tokens; output includes reasoning tokens."});
    auto &o = r_.observation;
    o.push_back({"TOTAL", groupedCount(k.total())});
    o.push_back({"INPUT", groupedCount(k.input)});
    o.push_back({"OUTPUT", groupedCount(k.output) + " · " + groupedCount(k.reasoning) + " reasoning"});
    o.push_back({"CACHE WRITE", groupedCount(k.cacheWrite)});
    o.push_back({"CACHE READ", groupedCount(k.cacheRead)});
    // By model: the shares add up to the total (what no model was named for stays apart).
    std::map<std::string, std::int64_t> byModel;
    std::int64_t named = 0;
    for (const auto &it : items) {
        std::int64_t sum = 0;
        for (auto &[name, n] : it.r->modelTokens) {
            byModel[std::string(name)] = addTokenCounts(byModel[std::string(name)], n);
            sum = addTokenCounts(sum, n);
        }
        named = addTokenCounts(named, sum);
    }
    std::vector<std::pair<std::string, std::int64_t>> rows(byModel.begin(), byModel.end());
    std::stable_sort(rows.begin(), rows.end(), [](auto &a, auto &b) { return a.second > b.second; });
    const std::int64_t rest = k.total() - named;
    std::vector<double> parts;
    for (auto &[name, n] : rows) parts.push_back(static_cast<double>(n));
    if (rest > 0) parts.push_back(static_cast<double>(rest));
    const auto pct = percents(parts);
    r_.evidenceCaption = "BY MODEL";
    for (std::size_t i = 0; i < rows.size(); ++i)
        r_.evidence.push_back({rows[i].first, std::nullopt,
                               formatCount(static_cast<double>(rows[i].second)) + " · " + std::to_string(pct[i]) + "%",
                               "observed", with("model:" + rows[i].first)});
    if (rest > 0)
        r_.evidence.push_back({"no model named", std::string("responses logged without a model"),
                               formatCount(static_cast<double>(rest)) + " · " + std::to_string(pct.back()) + "%",
                               "observed", std::nullopt});
}

void Reader::waits(const Window &w, const std::vector<Item> &items) {
    const Totals t = totalsOf(items, w);
    r_.title = "Waiting on you, " + w.name;
    r_.verdict = formatDuration(t.personWaitMs) + " WAITING ON YOU";
    r_.finding = "For " + formatDuration(t.personWaitMs) + " of the " + formatDuration(w.to - w.from) +
                 " in this window at least one run was waiting on you; summed over runs (agent-time) that is " +
                 formatDuration(t.agentWaitMs) + " across " + plural(t.waits, "wait", "waits") + ".";
    r_.reasons.push_back({"·", "A wait runs from the end of a turn to your next prompt, or from a tool call left "
                               "unanswered while the agent runs; a pause longer than 30 minutes counts as 30 "
                               "minutes (longer is taken as away)."});
    r_.reasons.push_back({"·", "Waiting on you is a person's time: moments when several runs waited count once."});
    r_.reasons.push_back({"·", "Approval prompts are not logged by either agent; the waits are inferred."});
    auto &o = r_.observation;
    o.push_back({"WAITING ON YOU", formatDuration(t.personWaitMs) + " wall clock"});
    o.push_back({"AGENT-TIME", formatDuration(t.agentWaitMs) + " summed over runs"});
    o.push_back({"WAITS", groupedCount(t.waits)});
    o.push_back({"NOW WAITING", groupedCount(t.waiting)});
    std::vector<const Item *> waited;
    for (const auto &it : items)
        if (it.r->waitedMs > 0) waited.push_back(&it);
    std::sort(waited.begin(), waited.end(), [](auto a, auto b) { return a->r->waitedMs > b->r->waitedMs; });
    r_.evidenceCaption = "LONGEST WAITS";
    for (std::size_t i = 0; i < waited.size() && i < 8; ++i) {
        Evidence e = runEvidence(*waited[i]);
        e.v = formatDuration(waited[i]->r->waitedMs) + " waited";
        e.e = "inferred";
        r_.evidence.push_back(std::move(e));
    }
}

// What each source tells and cannot tell, and whether it is here.
void Reader::sourcesReading(const Window &w) {
    r_.title = "What these sources can tell, " + w.name;
    struct Cap {
        const char *source, *what;
        bool told;
        const char *note;
    } caps[] = {
        {"claude", "tokens per model response", true, nullptr},
        {"claude", "tool calls, their errors and your rejections", true, nullptr},
        {"claude", "interrupts and API failures", true, nullptr},
        {"claude", "approval prompts", false, "not logged: a tool call left unanswered while the agent runs is taken as waiting on you"},
        {"codex", "tokens, as running totals", true, nullptr},
        {"codex", "tool calls and failing commands", true, nullptr},
        {"codex", "approval waits and rejections", false, "not recorded in its rollouts"},
        {"codex", "compressed rollouts (.jsonl.zst)", false, "not read"},
        {"processes", "which agents run now", true, nullptr},
        {"demo", "a simulated working day", true, nullptr},
    };
    int observing = 0, total = 0;
    r_.evidenceCaption = "BY SOURCE";
    for (const auto &s : in_.sources) {
        ++total;
        const bool here = s.presence == "observing" || s.presence == "installed-no-data" || s.presence == "failed";
        if (s.presence == "observing") ++observing;
        if (!here) {
            r_.evidence.push_back({agentLabel(s.id), std::string("not installed on this machine"), "", "not available",
                                   std::nullopt});
            continue;
        }
        for (const auto &c : caps) {
            if (s.id != c.source) continue;
            Evidence e{agentLabel(s.id) + " · " + c.what, c.note ? std::optional<std::string>(c.note) : std::nullopt,
                       c.told ? "told" : "not told", c.told ? "observed" : "not available", std::nullopt};
            if (c.told && (s.id == "claude" || s.id == "codex" || s.id == "demo")) e.focus = with("agent:" + s.id);
            r_.evidence.push_back(std::move(e));
        }
    }
    r_.evidence.push_back({"Cost", std::string("prices are not read; tokens are shown instead"), "not told",
                           "not available", std::nullopt});
    r_.verdict = std::to_string(observing) + " OF " + std::to_string(total) + " SOURCES OBSERVING";
    r_.finding = "What the agents' own logs and the process table tell is read as logged; what they do not record "
                 "is listed as not told rather than guessed.";
    auto &o = r_.observation;
    for (const auto &s : in_.sources) {
        std::string v = s.presence;
        if (s.lastSuccessAt) v += " · read " + dateClock(static_cast<std::int64_t>(*s.lastSuccessAt));
        o.push_back({upper(s.id), v});
    }
    if (in_.coverage) o.push_back({"COLLECTED", "from " + dateClock(in_.coverage->from)});
}

void Reader::breakdown(const Window &w, const std::vector<Item> &all, const Focus &f, bool errors) {
    // With no grouping requested, runs are grouped by model.
    const std::string by = req_.by.value_or("model");
    std::vector<Item> items;
    for (const auto &it : all)
        if (matches(f, it)) items.push_back(it);
    if (entityFocus(f) && items.empty()) return notFound(f, w);
    const Totals t = totalsOf(items, w);
    bool manyMachines = false;
    {
        std::set<std::string> machines;
        // Machine names enter executor labels only when the items span more than one machine.
        for (const auto &it : items) machines.insert(it.m->machines[static_cast<std::size_t>(it.r->machine)].id);
        manyMachines = machines.size() > 1;
    }
    struct Group {
        std::int64_t runs = 0, failed = 0, tools = 0, toolErrors = 0, rejected = 0, tokens = 0;
        std::vector<std::int64_t> durations;
    };
    std::map<std::string, Group> groups;
    std::int64_t total = 0;
    for (const auto &it : items) {
        const Run &r = *it.r;
        // Under "model", each run's count goes to its main model, while tokens go to every model
        // it used. That can create groups that have tokens but no runs, and unnamed tokens go to
        // the empty key. A model focus keeps only that model's tokens and adds no unnamed row.
        Group &g = groups[keyOf(it, by)];
        ++g.runs;
        g.failed += r.status == "failed";
        g.tools += r.tools;
        g.toolErrors += r.toolErrors;
        g.rejected += r.rejected;
        g.durations.push_back(r.durationMs);
        if (by == "model") {
            // A run's tokens go to the models that used them; what no model was named for, to its own row.
            std::int64_t named = 0;
            for (auto &[name, n] : r.modelTokens) {
                if (f.kind == Focus::model && name != f.value) continue;
                auto &into = groups[std::string(name)].tokens;
                into = addTokenCounts(into, n);
                named = addTokenCounts(named, n);
            }
            if (f.kind != Focus::model && r.tokens.total() > named)
                groups[std::string()].tokens = addTokenCounts(groups[std::string()].tokens, r.tokens.total() - named);
        } else {
            g.tokens = addTokenCounts(g.tokens, tokensOf(it, f));
        }
    }
    for (auto &[k, g] : groups) total = addTokenCounts(total, g.tokens);
    std::vector<std::pair<std::string, Group>> rows(groups.begin(), groups.end());
    // In errors mode, rows order by tool errors plus failed runs first, then by tokens, then by
    // runs. The stable sort leaves ties in the map's key order.
    std::stable_sort(rows.begin(), rows.end(), [&](auto &a, auto &b) {
        if (errors) {
            const auto ea = a.second.toolErrors + a.second.failed, eb = b.second.toolErrors + b.second.failed;
            if (ea != eb) return ea > eb;
        }
        return a.second.tokens != b.second.tokens ? a.second.tokens > b.second.tokens : a.second.runs > b.second.runs;
    });
    auto label = [&](const std::string &key) {
        if (key.empty()) return by == "model" ? std::string("no model named") : std::string("unknown");
        if (by == "agent") return agentLabel(key);
        if (by == "executor") return executorLabel(key, manyMachines, items);
        return key;
    };
    const std::string dim = by == "executor" ? "who ran them" : by;
    r_.title = std::string(errors ? "Errors" : "Breakdown") + " by " + dim + (entityFocus(f) ? " of " + focusLabel(f) : "") +
               ", " + w.name;
    // Shares of tokens, or of runs when no tokens were logged; they add up to 100.
    const bool byRuns = total == 0;
    std::vector<double> parts;
    for (auto &[k, g] : rows) parts.push_back(static_cast<double>(byRuns ? g.runs : g.tokens));
    const auto pct = percents(parts);
    // The first kMost rows are listed and the rest fold into one "others" row. Its share is the
    // sum of their rounded shares, so the column still adds up to 100.
    constexpr std::size_t kMost = 12;
    r_.evidenceCaption = errors ? "TOOL CALLS AND FAILURES BY " + upper(by)
                                : (byRuns ? "SHARE OF RUNS BY " : "SHARE OF TOKENS BY ") + upper(by);
    Group other;
    int otherPct = 0;
    std::size_t otherKeys = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto &[key, g] = rows[i];
        if (i >= kMost) {
            other.runs += g.runs, other.failed += g.failed, other.tools += g.tools, other.toolErrors += g.toolErrors;
            other.tokens = addTokenCounts(other.tokens, g.tokens);
            otherPct += pct[i];
            ++otherKeys;
            continue;
        }
        Evidence e;
        e.k = label(key);
        std::string detail = plural(g.runs, "run", "runs");
        if (g.failed) detail += " · " + groupedCount(g.failed) + " failed";
        if (!g.durations.empty()) detail += " · median " + formatDuration(median(g.durations));
        if (errors) {
            e.v = groupedCount(g.toolErrors) + " of " + plural(g.tools, "call", "calls") + " failed";
            if (g.rejected) detail += " · " + groupedCount(g.rejected) + " rejected by you";
            detail += " · " + formatCount(static_cast<double>(g.tokens)) + " tokens · " + std::to_string(pct[i]) + "%";
        } else {
            e.v = (byRuns ? groupedCount(g.runs) : formatCount(static_cast<double>(g.tokens))) + " · " +
                  std::to_string(pct[i]) + "%";
        }
        e.t = detail;
        e.e = (errors && (g.toolErrors || g.failed)) ? "failed" : "observed";
        // The empty key has no focus link, since no request could select it.
        if (!key.empty()) e.focus = with(by + ":" + key);
        r_.evidence.push_back(std::move(e));
    }
    if (otherKeys)
        r_.evidence.push_back({plural(static_cast<std::int64_t>(otherKeys), "other", "others"),
                               plural(other.runs, "run", "runs"),
                               (byRuns ? groupedCount(other.runs) : formatCount(static_cast<double>(other.tokens))) + " · " +
                                   std::to_string(otherPct) + "%",
                               "observed", std::nullopt});
    // No rows means no runs and no tokens, because every run creates at least its own group.
    if (rows.empty()) {
        r_.verdict = "NOTHING RAN";
        r_.finding = "Nothing ran, so there is nothing to break down.";
    } else if (errors) {
        r_.verdict = upper(groupedCount(t.toolErrors) + " of " + plural(t.tools, "tool call", "tool calls") + " failed");
        r_.finding = plural(t.failed, "run", "runs") + " failed and " + plural(t.toolErrors, "tool call", "tool calls") +
                     " returned an error; " + groupedCount(t.rejected) + " were rejected by you. " + label(rows[0].first) +
                     " leads with " + groupedCount(rows[0].second.toolErrors) + " failed calls.";
        for (auto &e : notableRuns(items, 6))
            if (e.e == "failed") r_.evidence.push_back(std::move(e));
    } else {
        r_.verdict = upper(label(rows[0].first)) + " · " + std::to_string(pct[0]) + "%";
        // The count names only non-empty keys, so the "no model named" row is not counted as a
        // model.
        r_.finding = label(rows[0].first) + " accounts for " + std::to_string(pct[0]) + "% of the " +
                     (byRuns ? plural(t.runs, "run", "runs") : formatCount(static_cast<double>(total)) + " tokens") +
                     " across " + plural(static_cast<std::int64_t>(std::count_if(rows.begin(), rows.end(),
                                                                                  [](auto &r) { return !r.first.empty(); })),
                                         by == "executor" ? "executor" : by.c_str(),
                                         by == "executor" ? "executors" : (by + "s").c_str()) + ".";
    }
    if (by == "model")
        r_.reasons.push_back({"·", "A run's tokens go to each model that answered in it; its run counts under the model "
                                   "that did most of its work."});
    observationOf(t, w);
    // TOKENS shows the grouped total. Under a model focus that is only the focused model's share,
    // not t.tokens.
    r_.observation[2] = {"TOKENS", groupedCount(total)};
}

// r_.partial is read here, so qualify must already have run for this window; the suggestions keep
// the request's scope.
void Reader::notFound(const Focus &f, const Window &w) {
    r_.title = "No match, " + w.name;
    r_.verdict = "NOTHING MATCHES";
    r_.finding = "No run in " + w.name + " matches " + (f.kind == Focus::unknown ? "\u201C" + f.value + "\u201D" : focusLabel(f)) +
                 (r_.partial ? ", as far as the store holds them." : ".");
    r_.evidenceCaption = "ASK INSTEAD";
    r_.evidence.push_back({"Summary of " + w.name, std::nullopt, "", "observed", with(std::nullopt)});
    r_.evidence.push_back({"Breakdown by model", std::nullopt, "", "observed", with(std::nullopt, Query::breakdown, "model")});
}

// Both windows are qualified separately, so gaps in either one mark the reading partial.
void Reader::compare() {
    const Window a = current(req_.scope), b = previous(req_.scope);
    const auto ia = runsIn(a), ib = runsIn(b);
    const Totals ta = totalsOf(ia, a), tb = totalsOf(ib, b);
    qualify(a, "A");
    qualify(b, "B");
    r_.title = a.name + " against " + (req_.scope == Scope::today ? b.name : std::string("the 7 days before"));
    auto sum = [](const Totals &t) {
        return plural(t.runs, "run", "runs") + " · " + formatCount(static_cast<double>(t.tokens.total())) + " tokens · " +
               formatDuration(t.flightMs) + " in flight";
    };
    r_.periods = std::vector<ActivityReading::Period>{{"A", windowText(a), sum(ta)}, {"B", windowText(b), sum(tb)}};
    r_.qualification = "Like for like: B ends at the same point of its " +
                       std::string(req_.scope == Scope::today ? "day" : "week") + " as A does now.";
    const std::int64_t la = ta.tokens.total(), lb = tb.tokens.total();
    // Thresholds are above 1.15 for busier and below 0.87 for quieter. 120 against 100 tokens
    // gives 1.2, "A WAS BUSIER". A zero baseline counts as 2.0 when A used any tokens and 1.0 when
    // neither did.
    const double ratio = lb ? static_cast<double>(la) / static_cast<double>(lb) : (la ? 2.0 : 1.0);
    r_.verdict = ta.runs == 0 && tb.runs == 0 ? "NOTHING RAN IN EITHER"
                 : ratio > 1.15                ? "A WAS BUSIER"
                 : ratio < 0.87                ? "A WAS QUIETER"
                                               : "ABOUT THE SAME";
    r_.finding = "A used " + formatCount(static_cast<double>(la)) + " tokens over " + plural(ta.runs, "run", "runs") +
                 " (" + changeText(la, lb) + " in tokens), B " + formatCount(static_cast<double>(lb)) + " over " +
                 plural(tb.runs, "run", "runs") + ".";
    auto &o = r_.observation;
    auto row = [&](const char *k, std::int64_t x, std::int64_t y, bool duration) {
        const std::string vx = duration ? formatDuration(x) : groupedCount(x), vy = duration ? formatDuration(y) : groupedCount(y);
        o.push_back({k, vx + " vs " + vy + " (" + changeText(x, y) + ")"});
    };
    row("RUNS", ta.runs, tb.runs, false);
    row("FAILED", ta.failed, tb.failed, false);
    row("TOKENS", la, lb, false);
    row("IN FLIGHT", ta.flightMs, tb.flightMs, true);
    row("TOOL CALLS", ta.tools, tb.tools, false);
    row("WAITING ON YOU", ta.personWaitMs, tb.personWaitMs, true);
    // By model, both periods side by side.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> models;
    for (const auto &it : ia)
        for (auto &[name, n] : it.r->modelTokens) models[std::string(name)].first += n;
    for (const auto &it : ib)
        for (auto &[name, n] : it.r->modelTokens) models[std::string(name)].second += n;
    std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> rows(models.begin(), models.end());
    // Models are ordered by their combined tokens across both periods; the stable sort keeps name
    // order for ties.
    std::stable_sort(rows.begin(), rows.end(), [](auto &x, auto &y) {
        return x.second.first + x.second.second > y.second.first + y.second.second;
    });
    r_.evidenceCaption = "TOKENS BY MODEL, A VS B";
    for (auto &[name, v] : rows)
        r_.evidence.push_back({name, "A " + formatCount(static_cast<double>(v.first)) + " · B " +
                                         formatCount(static_cast<double>(v.second)),
                               changeText(v.first, v.second), "observed", with("model:" + name)});
}

// Observation keys are padded to 16 columns so the values line up. Each evidence row is printed
// with its kind in brackets, then its detail indented beneath.
std::string Reader::text() const {
    std::string t = r_.title + "\n" + r_.resolution + "\n";
    if (r_.window) t += *r_.window + "\n";
    if (r_.periods)
        for (const auto &p : *r_.periods) t += p.k + "  " + p.w + "\n   " + p.s + "\n";
    if (r_.qualification) t += *r_.qualification + "\n";
    if (r_.partial) t += "PARTIAL\n";
    t += "\n";
    if (r_.verdict) t += *r_.verdict + "\n";
    if (r_.finding) t += *r_.finding + "\n";
    for (const auto &row : r_.reasons) t += row.k + " " + row.v + "\n";
    if (!r_.observation.empty()) {
        t += "\nOBSERVATION\n";
        for (const auto &row : r_.observation) {
            std::string k = row.k;
            if (k.size() < 16) k.resize(16, ' ');
            t += "  " + k + row.v + "\n";
        }
    }
    if (!r_.evidence.empty()) {
        t += "\nEVIDENCE" + (r_.evidenceCaption ? " · " + *r_.evidenceCaption : std::string()) + "\n";
        for (const auto &e : r_.evidence) {
            t += "  " + e.k;
            if (!e.v.empty()) t += "  " + e.v;
            t += "  [" + e.e + "]\n";
            if (e.t) t += "    " + *e.t + "\n";
        }
    }
    t += "\nTERMINAL\n  " + r_.command + "\n";
    return t;
}

ActivityReading Reader::read() {
    r_.request = req_;
    r_.resolution = req_.resolution();
    // The command reproduces this reading from a terminal, adding --store only when the store is
    // not the default.
    std::string cmd = "tarsel-core --reading " + shellQuote(readingPath(req_));
    if (!in_.defaultStore) cmd += " --store " + shellQuote(in_.storePath);
    r_.command = cmd;
    // A comparison builds its own two windows, so it skips the single-window text, qualification
    // and focus handling below.
    if (req_.query == Query::compare) {
        compare();
    } else {
        const Window w = current(req_.scope);
        r_.window = windowText(w);
        if (req_.scope == Scope::today && in_.live->window != "TODAY")
            r_.qualification = "Nothing ran today: the window is the last 72 hours, as TODAY shows it.";
        qualify(w, "");
        const auto items = runsIn(w);
        const Focus f = understand(req_.focus, items);
        if (f.kind == Focus::unknown) {
            notFound(f, w);
        } else if (f.kind == Focus::run) {
            // findRun searches whole Models, so a run outside this window can still be shown.
            auto it = findRun(f.value);
            if (it) runReading(*it, w);
            else notFound(f, w);
        } else if (req_.query == Query::breakdown) {
            // A breakdown goes into errors mode only for the "errors" topic; any other topic is
            // just another grouping request.
            breakdown(w, items, f, f.kind == Focus::topic && f.value == "errors");
        } else if (f.kind == Focus::topic) {
            if (f.value == "lifecycle") lifecycle(w, items);
            else if (f.value == "duration") duration(w, items);
            else if (f.value == "tokens") tokens(w, items, f);
            else if (f.value == "waits") waits(w, items);
            else breakdown(w, items, f, true);
        } else if (req_.query == Query::availability && f.kind == Focus::none) {
            sourcesReading(w);
        } else {
            summary(w, items, f);
        }
        // This runs after the topic reading has been built, so these reasons are appended after
        // its own.
        if (req_.query == Query::availability && f.kind == Focus::topic) {
            // What these sources cannot tell about the topic.
            for (const auto &s : in_.sources)
                if (s.presence == "absent" && (s.id == "claude" || s.id == "codex"))
                    r_.reasons.push_back({"·", agentLabel(s.id) + " is not installed here: nothing of it is counted."});
            if (f.value == "tokens") r_.reasons.push_back({"·", "Prices are not read; tokens are shown instead of cost."});
        }
    }
    r_.text = text();
    return r_;
}

}  // namespace

// A waiting run's wait starts at statusSince; others start at their end, or last activity when
// none is logged. A run ended at 10:00 that waited 5 minutes gives [10:00, 10:05]. A run with no
// wait gives nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> waitInterval(const Run &r) {
    if (r.waitedMs <= 0) return std::nullopt;
    // A waiting run waits from its oldest unanswered tool call (its status time); any
    // other waited from its end until the next prompt (or now).
    const std::int64_t from = r.status == "waiting" ? r.statusSince : (r.endedAt ? r.endedAt : r.lastActivity);
    return std::make_pair(from, from + r.waitedMs);
}

// Clips each span to [from, to], drops empty ones, sorts, then merges spans that overlap or touch.
// Spans [0,10], [5,15] and [20,25] in [0,30] give 15 + 5 = 20.
std::int64_t unionLength(std::vector<std::pair<std::int64_t, std::int64_t>> spans, std::int64_t from, std::int64_t to) {
    for (auto &[a, b] : spans) a = std::max(a, from), b = std::min(b, to);
    std::erase_if(spans, [](auto &s) { return s.second <= s.first; });
    std::sort(spans.begin(), spans.end());
    std::int64_t total = 0, curA = 0, curB = 0;
    bool open = false;
    for (auto &[a, b] : spans) {
        if (open && a <= curB) {
            curB = std::max(curB, b);
            continue;
        }
        if (open) total += curB - curA;
        curA = a, curB = b, open = true;
    }
    if (open) total += curB - curA;
    return total;
}

// Inserts a comma before every group of three digits counted from the right: 1234567 becomes
// "1,234,567", and the sign is put back in front.
std::string groupedCount(std::int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

// Each refusal sets error and returns nullopt in one comma expression. Keys must be non-empty,
// from the fixed set, given once, and with non-empty values; query and scope are required, view
// may only be "live", and by must be in kBys. A focus is taken unchecked.
std::optional<ReadingRequest> parseActivityQuery(const std::vector<std::pair<std::string, std::string>> &items,
                                                 std::string &error) {
    std::map<std::string, std::string> seen;
    for (const auto &[k, v] : items) {
        if (k.empty()) return error = "a query item has no name", std::nullopt;
        if (k != "query" && k != "scope" && k != "focus" && k != "by" && k != "view")
            return error = "unknown key \"" + k + "\"", std::nullopt;
        if (seen.count(k)) return error = "the key \"" + k + "\" is given twice", std::nullopt;
        if (v.empty()) return error = "the key \"" + k + "\" is empty", std::nullopt;
        seen[k] = v;
    }
    if (!seen.count("query")) return error = "a reading needs a query", std::nullopt;
    if (!seen.count("scope")) return error = "a reading needs a scope", std::nullopt;
    auto q = ReadingRequest::queryNamed(seen["query"]);
    if (!q) return error = "unknown query \"" + seen["query"] + "\"", std::nullopt;
    auto s = ReadingRequest::scopeNamed(seen["scope"]);
    if (!s) return error = "unknown scope \"" + seen["scope"] + "\"", std::nullopt;
    if (seen.count("view") && seen["view"] != "live") return error = "the only view is live", std::nullopt;
    ReadingRequest r{*q, *s, std::nullopt, std::nullopt};
    if (seen.count("focus")) r.focus = seen["focus"];
    if (seen.count("by")) {
        if (!kBys.count(seen["by"])) return error = "unknown by \"" + seen["by"] + "\"", std::nullopt;
        r.by = seen["by"];
    }
    return r;
}

// Splits "query/scope/rest", and the scope defaults to today. The rest splits at its last slash,
// so a focus may contain slashes. "summary/today/run:a/b/model" gives focus "run:a/b" and by
// "model", while "breakdown/today//model" gives no focus and by "model".
std::optional<ReadingRequest> parseReadingPath(const std::string &text, std::string &error) {
    const auto a = text.find('/');
    const std::string query = text.substr(0, a);
    std::string scope, rest;
    if (a != std::string::npos) {
        const auto b = text.find('/', a + 1);
        scope = text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        if (b != std::string::npos) rest = text.substr(b + 1);
    }
    std::vector<std::pair<std::string, std::string>> items{{"query", query}, {"scope", scope.empty() ? "today" : scope}};
    const auto last = rest.rfind('/');
    const std::string focus = last == std::string::npos ? rest : rest.substr(0, last);
    const std::string by = last == std::string::npos ? std::string() : rest.substr(last + 1);
    if (!focus.empty()) items.push_back({"focus", focus});
    if (!by.empty()) items.push_back({"by", by});
    return parseActivityQuery(items, error);
}

// Inverse of parseReadingPath. A focus containing a slash always gets a trailing separator, so the
// parser's split at the last slash keeps it whole: focus "a/b" alone prints as
// "summary/today/a/b/".
std::string readingPath(const ReadingRequest &r) {
    std::string p = std::string(ReadingRequest::word(r.query)) + "/" + std::string(ReadingRequest::word(r.scope));
    const bool slash = r.focus && r.focus->find('/') != std::string::npos;
    if (r.focus || r.by) p += "/" + r.focus.value_or("");
    if (r.by || slash) p += "/" + r.by.value_or("");
    return p;
}

// Words made only of letters, digits and the listed punctuation pass unquoted. Anything else,
// including the empty string, is single-quoted, with each quote written as '\''.
std::string shellQuote(const std::string &text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("_./:@%+=,-").find(static_cast<char>(c)) != std::string_view::npos;
    });
    if (plain) return text;
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

ActivityReading activityReading(const ActivityInput &in, const ReadingRequest &request) {
    return Reader(in, request).read();
}

// Measure keys are padded to 18 columns so the values line up.
std::string todayText(const TodayReading &t) {
    std::string out = t.window + "\n" + t.headline + "\n";
    for (const auto &c : t.clauses) out += c + "\n";
    out += "\nMEASURES\n";
    for (const auto &m : t.measures) {
        std::string k = m.key;
        if (k.size() < 18) k.resize(18, ' ');
        out += "  " + k + m.value + (m.inferred ? "  (inferred)" : "") + (m.note ? "  " + *m.note : std::string()) + "\n";
    }
    if (t.busiest) out += "\nBUSIEST  " + *t.busiest + "\n";
    for (const auto &g : t.groups) {
        out += "\n" + g.title + "\n";
        for (const auto &r : g.rows)
            out += "  " + r.label + "  " + r.detail + (r.failed ? "  " + std::to_string(r.failed) + " failed" : "") + "\n";
    }
    out += "\nTOKEN COMPOSITION\n";
    for (const auto &s : t.tokens) out += "  " + s.key + "  " + s.value + "  " + std::to_string(s.percent) + "%\n";
    out += "  " + t.tokensNote + "\n";
    if (!t.failures.empty()) {
        out += "\nFAILURES\n";
        for (const auto &f : t.failures) out += "  " + f.at + "  " + f.label + "  " + f.reason + "\n";
    }
    out += "\nNOT AVAILABLE FROM THESE SOURCES\n";
    for (const auto &g : t.notAvailable) out += "  " + g.key + "  " + g.text + "\n";
    return out;
}

// Columns are fixed-width through snprintf; longer values widen their column rather than being
// cut, and the label is indented two spaces per subagent depth.
std::string logText(const LogReading &l) {
    std::string out = l.window + " · " + std::to_string(l.rows.size()) + " runs\n";
    char line[512];
    std::snprintf(line, sizeof line, "%-6s %-10s %9s %9s %6s %9s  %s\n", "START", "STATUS", "DURATION", "TOKENS", "TOOLS",
                  "WAITED", "RUN");
    out += line;
    for (const auto &r : l.rows) {
        const auto at = static_cast<std::int64_t>(r.startedAt);
        std::snprintf(line, sizeof line, "%-6s %-10s %9s %9s %6s %9s  ", localClock(at).c_str(),
                      (r.stopped ? std::string("stopped") : r.status).c_str(),
                      formatDuration(static_cast<std::int64_t>(r.durationMs)).c_str(),
                      r.tokens ? formatCount(*r.tokens).c_str() : "-",
                      r.tools ? std::to_string(static_cast<long long>(*r.tools)).c_str() : "-",
                      formatDuration(static_cast<std::int64_t>(r.waitedMs)).c_str());
        out += line + std::string(static_cast<std::size_t>(r.depth) * 2, ' ') + r.label +
               (r.model ? "  " + *r.model : std::string()) + "\n";
    }
    return out;
}

}  // namespace tarsel::core
