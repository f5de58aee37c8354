#include "model.hpp"

#include <algorithm>

#include "clock.hpp"

namespace tarsel::core {

const Run *Model::run(const std::string &id) const {
    auto it = runIndex.find(id);
    return it == runIndex.end() ? nullptr : &runs[static_cast<std::size_t>(it->second)];
}

const Session *Model::session(const std::string &id) const {
    auto it = sessionIndex.find(id);
    return it == sessionIndex.end() ? nullptr : &sessions[static_cast<std::size_t>(it->second)];
}

std::string projectName(const std::string &cwd) {
    std::string p = cwd;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.find_last_of('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    return name.empty() ? std::string("unknown project") : name;
}

namespace {

constexpr std::int64_t kHour = 3600 * 1000;
constexpr std::int64_t kWideWindow = 72 * kHour;

struct Item {
    std::int64_t ts;
    int order;  // a prompt opens its run before anything at the same instant
    const EventRow *event;
    const TokenRow *tokens;
};

bool endsTurn(const std::string &stop) {
    return stop == "end_turn" || stop == "stop_sequence" || stop == "max_tokens" || stop == "refusal";
}

struct Walk {
    Run run;
    bool failed = false;
    std::map<std::string, std::int64_t> pending;  // unanswered tool calls
};

}  // namespace

Model buildModel(Store &store, const ModelInput &in) {
    Model m;
    m.now = in.now;
    m.processes = in.processes;
    m.machines.push_back(in.host);
    for (const auto &x : in.extraMachines) m.machines.push_back(x);
    m.couplings = in.couplings;
    auto machineIndex = [&](const std::string &id) {
        for (std::size_t i = 0; i < m.machines.size(); ++i)
            if (m.machines[i].id == id) return static_cast<int>(i);
        return 0;
    };

    const std::int64_t todayStart = localDayStart(in.now);
    const std::int64_t loadFrom = std::min(todayStart, in.now - kWideWindow) - 12 * kHour;
    auto sessionRows = store.sessionsActiveSince(loadFrom);
    auto events = store.eventsSince(loadFrom);
    auto tokens = store.tokensSince(loadFrom);

    std::unordered_map<std::string, std::vector<Item>> bySession;
    for (const auto &e : events) bySession[e.session].push_back({e.ts, e.kind == "prompt" ? 0 : 1, &e, nullptr});
    for (const auto &t : tokens) bySession[t.session].push_back({t.ts, 1, nullptr, &t});

    std::vector<Session> sessions;
    std::vector<Run> runs;
    std::unordered_map<std::string, std::size_t> sidx;
    for (const auto &row : sessionRows) {
        Session s;
        s.id = row.id;
        s.source = row.source;
        s.parent = row.parent;
        s.cwd = row.cwd;
        s.project = projectName(row.cwd);
        s.title = row.title;
        s.file = row.file;
        s.machine = machineIndex(row.machine);
        s.firstAt = row.firstAt;
        s.lastAt = row.lastAt;
        // The demo has no processes: its sessions count as alive while they are busy.
        s.alive = s.source == "demo" ? in.now - s.lastAt < 15 * 60 * 1000 : in.processes.alive(s.source, s.cwd, s.file);
        sidx[s.id] = sessions.size();
        sessions.push_back(std::move(s));
    }
    // Depth from the parent chain (a parent outside the loaded range still counts one).
    for (auto &s : sessions) {
        int depth = 0;
        std::string p = s.parent;
        while (!p.empty() && depth < 8) {
            ++depth;
            auto it = sidx.find(p);
            p = it == sidx.end() ? std::string() : sessions[it->second].parent;
        }
        s.depth = depth;
    }

    for (auto &s : sessions) {
        auto found = bySession.find(s.id);
        if (found == bySession.end()) continue;
        auto &items = found->second;
        std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
            return a.ts != b.ts ? a.ts < b.ts : a.order < b.order;
        });
        std::vector<Walk> walks;
        auto open = [&](std::string id, std::int64_t ts, bool inferred) {
            Walk w;
            w.run.id = std::move(id);
            w.run.source = s.source;
            w.run.session = s.id;
            w.run.machine = s.machine;
            w.run.depth = s.depth;
            w.run.turn = static_cast<int>(walks.size()) + 1;
            w.run.startedAt = w.run.lastActivity = ts;
            w.run.inferred = inferred;
            w.run.alive = s.alive;
            walks.push_back(std::move(w));
        };
        for (const auto &item : items) {
            if (item.event && item.event->kind == "prompt") {
                open(s.source + ":" + item.event->key, item.ts, false);
                continue;
            }
            if (walks.empty()) open(s.source + ":" + s.id + "@" + std::to_string(item.ts), item.ts, true);
            Walk &w = walks.back();
            Run &r = w.run;
            // Activity after an end reopens the turn (a hook or a queued message continued it).
            if (r.endedAt && item.ts > r.endedAt) r.endedAt = 0;
            r.lastActivity = std::max(r.lastActivity, item.ts);
            if (item.tokens) {
                const TokenRow &t = *item.tokens;
                r.tokens.add(t);
                if (t.model != "<synthetic>") r.modelTokens[t.model] += t.total();
                // Claude writes "<synthetic>" responses itself (API errors): they end nothing.
                if (endsTurn(t.stop) && t.model != "<synthetic>") {
                    r.endedAt = t.ts;
                    w.failed = false;
                }
                continue;
            }
            const EventRow &e = *item.event;
            if (e.kind == "tool_use") {
                ++r.tools;
                w.pending[e.key] = e.ts;
            } else if (e.kind == "tool_result") {
                w.pending.erase(e.key);
                if (e.flag == 2) ++r.rejected;
                else if (e.flag != 0) ++r.toolErrors;
            } else if (e.kind == "tool_error") {
                ++r.toolErrors;
            } else if (e.kind == "end") {
                r.endedAt = e.ts;
                w.pending.clear();
            } else if (e.kind == "interrupt") {
                r.stopped = true;
                r.endedAt = e.ts;
                w.pending.clear();
            } else if (e.kind == "fail") {
                w.failed = true;
                r.failure = e.detail.empty() ? std::string("failed") : e.detail;
                r.endedAt = e.ts;
                w.pending.clear();
            }
        }
        for (std::size_t i = 0; i < walks.size(); ++i) {
            Walk &w = walks[i];
            Run &r = w.run;
            const bool last = i + 1 == walks.size();
            if (!last) {
                // A later prompt closes every earlier turn.
                if (!r.endedAt) {
                    r.endedAt = r.lastActivity;
                    r.inferred = true;
                }
                const std::int64_t next = walks[i + 1].run.startedAt;
                if (!r.stopped && !w.failed && next > r.endedAt)
                    r.waitedMs = std::min(next - r.endedAt, RunTiming::kAwayAfterMs);
            }
            if (w.failed) {
                r.status = "failed";
                r.statusSince = r.endedAt;
            } else if (r.endedAt) {
                r.status = "completed";
                r.statusSince = r.endedAt;
                if (last && s.alive && !r.stopped && in.now > r.endedAt)
                    r.waitedMs = std::min(in.now - r.endedAt, RunTiming::kAwayAfterMs);
            } else {
                const std::int64_t quiet = in.now - r.lastActivity;
                std::int64_t oldest = 0;
                for (auto &[k, ts] : w.pending) oldest = oldest ? std::min(oldest, ts) : ts;
                if (oldest && s.alive && in.now - oldest >= RunTiming::kApprovalAfterMs &&
                    quiet < RunTiming::kAliveRunningMs) {
                    r.status = "waiting";
                    r.statusSince = oldest;
                    r.waitedMs += std::min(in.now - oldest, RunTiming::kAwayAfterMs);
                    r.inferred = true;
                } else if (quiet < RunTiming::kQuietRunningMs || (s.alive && quiet < RunTiming::kAliveRunningMs)) {
                    r.status = "running";
                    r.statusSince = r.startedAt;
                } else {
                    r.status = "idle";
                    r.statusSince = r.lastActivity;
                    r.inferred = true;
                }
            }
            const bool live = r.status == "running" || r.status == "waiting";
            const std::int64_t end = r.endedAt ? r.endedAt : (live ? in.now : r.lastActivity);
            r.durationMs = std::max<std::int64_t>(0, end - r.startedAt);
            std::int64_t best = -1;
            for (auto &[model, n] : r.modelTokens)
                if (n > best) best = n, r.model = model;
            runs.push_back(std::move(r));
        }
    }

    // TODAY, widened to the last 72 hours when nothing ran today.
    auto touches = [&](const Run &r, std::int64_t from) {
        const std::int64_t end = std::max(r.endedAt, r.lastActivity);
        return end >= from || r.status == "running" || r.status == "waiting";
    };
    bool anyToday = false;
    for (const auto &r : runs)
        if (touches(r, todayStart)) {
            anyToday = true;
            break;
        }
    if (anyToday) {
        m.window = "TODAY";
        m.windowStart = todayStart;
        m.windowEnd = todayStart + 24 * kHour;
    } else {
        // Whole hours, so the band's fractions hold still between two collects.
        m.window = "LAST 72 HOURS";
        m.windowEnd = (in.now / kHour + 1) * kHour;
        m.windowStart = m.windowEnd - kWideWindow;
    }
    std::vector<Run> kept;
    for (auto &r : runs)
        if (touches(r, m.windowStart)) kept.push_back(std::move(r));
    std::stable_sort(kept.begin(), kept.end(), [](const Run &a, const Run &b) {
        return a.startedAt != b.startedAt ? a.startedAt < b.startedAt : a.id < b.id;
    });
    m.runs = std::move(kept);
    for (std::size_t i = 0; i < m.runs.size(); ++i) m.runIndex[m.runs[i].id] = static_cast<int>(i);

    for (auto &s : sessions) {
        if (s.lastAt < m.windowStart && !s.alive) continue;
        m.sessionIndex[s.id] = static_cast<int>(m.sessions.size());
        m.sessions.push_back(std::move(s));
    }
    for (std::size_t i = 0; i < m.runs.size(); ++i) {
        auto it = m.sessionIndex.find(m.runs[i].session);
        if (it != m.sessionIndex.end()) m.sessions[static_cast<std::size_t>(it->second)].runs.push_back(static_cast<int>(i));
    }
    return m;
}

}  // namespace tarsel::core
