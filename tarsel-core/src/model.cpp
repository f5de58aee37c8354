#include "model.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <optional>

#include "clock.hpp"

namespace tarsel::core {

PooledText TextPool::keep(std::string_view text) {
    if (text.empty()) return {};
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX));
    const std::size_t need = sizeof n + n;
    if (size_ - used_ < need) {
        size_ = std::max<std::size_t>(64 * 1024, need);
        blocks_.push_back(std::make_unique<char[]>(size_));
        used_ = 0;
    }
    char *at = blocks_.back().get() + used_;
    std::memcpy(at, &n, sizeof n);
    std::memcpy(at + sizeof n, text.data(), n);
    used_ += need;
    return PooledText(at + sizeof n);
}

PooledText TextPool::intern(std::string_view text) {
    auto it = interned_.find(text);
    if (it != interned_.end()) return it->second;
    const PooledText kept = keep(text);
    interned_.emplace(kept.view(), kept);
    return kept;
}

std::span<const ModelShare> SharePool::keep(std::span<const ModelShare> shares) {
    if (shares.empty()) return {};
    if (size_ - used_ < shares.size()) {
        size_ = std::max<std::size_t>(4096, shares.size());
        blocks_.push_back(std::make_unique<ModelShare[]>(size_));
        used_ = 0;
    }
    ModelShare *at = blocks_.back().get() + used_;
    std::copy(shares.begin(), shares.end(), at);
    used_ += shares.size();
    return {at, shares.size()};
}

namespace {
std::uint32_t idHash(std::string_view id) { return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id)); }
}  // namespace

const Run *Model::run(std::string_view id) const {
    const std::uint32_t h = idHash(id);
    auto it = std::lower_bound(runIndex.begin(), runIndex.end(), std::pair<std::uint32_t, std::uint32_t>{h, 0});
    for (; it != runIndex.end() && it->first == h; ++it) {
        const Run &r = runs[static_cast<std::size_t>(it->second)];
        if (r.id == id) return &r;
    }
    return nullptr;
}

const Session *Model::session(std::string_view id) const {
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

bool endsTurn(const std::string &stop) {
    return stop == "end_turn" || stop == "stop_sequence" || stop == "max_tokens" || stop == "refusal";
}

// A session's turn being read: its run, and what only the walk needs.
struct Walk {
    Run run;
    bool failed = false;
    std::map<std::string, std::int64_t> pending;  // unanswered tool calls
    std::vector<ModelShare> shares;                // by model name
};

struct Statuses {
    PooledText running, waiting, failed, completed, idle;
    explicit Statuses(TextPool &text)
        : running(text.intern("running")), waiting(text.intern("waiting")), failed(text.intern("failed")),
          completed(text.intern("completed")), idle(text.intern("idle")) {}
};

// A turn's state from its rows, at `now`: `next` is when its session's next turn
// started (none for the last turn), `oldest` its oldest unanswered tool call.
void judge(Run &r, bool failed, std::int64_t oldest, bool alive, std::optional<std::int64_t> next, std::int64_t now,
           const Statuses &st) {
    const bool last = !next;
    if (!last) {
        // A later prompt closes every earlier turn.
        if (!r.endedAt) {
            r.endedAt = r.lastActivity;
            r.inferred = true;
        }
        if (!r.stopped && !failed && *next > r.endedAt) r.waitedMs = std::min(*next - r.endedAt, RunTiming::kAwayAfterMs);
    }
    if (failed) {
        r.status = st.failed;
        r.statusSince = r.endedAt;
    } else if (r.endedAt) {
        r.status = st.completed;
        r.statusSince = r.endedAt;
        if (last && alive && !r.stopped && now > r.endedAt) r.waitedMs = std::min(now - r.endedAt, RunTiming::kAwayAfterMs);
    } else {
        const std::int64_t quiet = now - r.lastActivity;
        if (oldest && alive && now - oldest >= RunTiming::kApprovalAfterMs && quiet < RunTiming::kAliveRunningMs) {
            r.status = st.waiting;
            r.statusSince = oldest;
            r.waitedMs += std::min(now - oldest, RunTiming::kAwayAfterMs);
            r.inferred = true;
        } else if (quiet < RunTiming::kQuietRunningMs || (alive && quiet < RunTiming::kAliveRunningMs)) {
            r.status = st.running;
            r.statusSince = r.startedAt;
        } else {
            r.status = st.idle;
            r.statusSince = r.lastActivity;
            r.inferred = true;
        }
    }
    const bool live = r.status == st.running || r.status == st.waiting;
    const std::int64_t end = r.endedAt ? r.endedAt : (live ? now : r.lastActivity);
    r.durationMs = std::max<std::int64_t>(0, end - r.startedAt);
}

bool touches(const Run &r, std::int64_t from, const Statuses &st) {
    const std::int64_t end = std::max(r.endedAt, r.lastActivity);
    return end >= from || r.status == st.running || r.status == st.waiting;
}

bool aliveAt(const Model::Loaded &s, const ModelInput &in) {
    // The demo has no processes: its sessions count as alive while they are busy.
    return s.source == "demo" ? in.now - s.lastAt < 15 * 60 * 1000 : in.processes.alive(s.source, s.cwd, s.file);
}

// A session while its rows are walked in time order: the turn open now.
struct Walking {
    int session = -1;
    int turns = 0;
    bool open = false;
    std::int64_t lastRow = 0;
    Walk walk;
    // A slash command starts a run once work follows it; one that only printed (/model,
    // /exit) is no run. A subagent's warm-up is the agent's own, no run either.
    bool command = false, warmup = false;
    std::string commandKey, commandName;
    std::int64_t commandAt = 0;
};

}  // namespace

Model buildModel(Store &store, const ModelInput &in) {
    Model m;
    m.now = in.now;
    m.processes = in.processes;
    m.machines.push_back(in.host);
    for (const auto &x : in.extraMachines) m.machines.push_back(x);
    m.couplings = in.couplings;
    TextPool &text = m.storage->text;
    auto machineIndex = [&](const std::string &id) {
        for (std::size_t i = 0; i < m.machines.size(); ++i)
            if (m.machines[i].id == id) return static_cast<int>(i);
        return 0;
    };

    const std::int64_t todayStart = localDayStart(in.now);
    const std::int64_t loadFrom =
        std::min({todayStart, in.now - kWideWindow, in.since ? in.since : todayStart}) - 12 * kHour;
    auto sessionRows = store.sessionsActiveSince(loadFrom);
    const std::int64_t horizon = in.now + RunTiming::kAheadMs;
    auto holdBack = [&](std::int64_t ts) { m.heldBack = m.heldBack ? std::min(m.heldBack, ts) : ts; };

    std::vector<Session> sessions;
    std::unordered_map<std::string, std::size_t, ViewHash, std::equal_to<>> sidx;
    for (const auto &row : sessionRows) {
        if (row.firstAt > horizon) {  // nothing of it has happened yet
            holdBack(row.firstAt);
            continue;
        }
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
        Model::Loaded loaded{s.id, s.source, s.cwd, s.file, s.lastAt, -1, false};
        loaded.alive = s.alive = aliveAt(loaded, in);
        m.loaded.push_back(std::move(loaded));
        sidx[s.id] = sessions.size();
        sessions.push_back(std::move(s));
    }
    sessionRows.clear();
    sessionRows.shrink_to_fit();
    // Depth from the parent chain (a parent outside the loaded range still counts one). A
    // subagent works for its top session's project, whatever folder it was started in.
    for (auto &s : sessions) {
        int depth = 0;
        const Session *top = nullptr;
        std::string p = s.parent;
        while (!p.empty() && depth < 8) {
            ++depth;
            auto it = sidx.find(p);
            top = it == sidx.end() ? top : &sessions[it->second];
            p = it == sidx.end() ? std::string() : sessions[it->second].parent;
        }
        s.depth = depth;
        if (top && !top->cwd.empty()) s.project = projectName(top->cwd);
    }
    std::vector<PooledText> sessionIds, sessionSources;
    for (const auto &s : sessions) {
        sessionIds.push_back(text.keep(s.id));
        sessionSources.push_back(text.intern(s.source));
    }

    // Runs, finished one by one: a turn is closed by its session's next prompt or by
    // the end of the rows. `order` keeps sessions in the order they were loaded, for
    // runs that start at the same instant with the same id.
    std::deque<Run> runs;
    std::vector<std::size_t> runSession;  // the session order of each run
    std::vector<Walking> walking(sessions.size());
    const Statuses statuses(text);

    auto finish = [&](Walking &wk, const Session &s, std::optional<std::int64_t> next) {
        Walk &w = wk.walk;
        Run &r = w.run;
        std::int64_t oldest = 0;
        for (auto &[k, ts] : w.pending) oldest = oldest ? std::min(oldest, ts) : ts;
        if (!next) m.tails.push_back({r, w.failed, oldest, wk.session});
        judge(r, w.failed, oldest, s.alive, next, in.now, statuses);
        std::int64_t best = -1;
        for (auto &[model, n] : w.shares)
            if (n > best) best = n, r.model = model;
        r.modelTokens = m.storage->shares.keep(w.shares);
        runs.push_back(r);
        runSession.push_back(static_cast<std::size_t>(wk.session));
        wk.open = false;
    };
    auto open = [&](Walking &wk, const Session &s, std::string_view id, std::int64_t ts, bool inferred) {
        if (wk.open) finish(wk, s, ts);
        wk.command = wk.warmup = false;
        wk.walk = Walk{};
        Run &r = wk.walk.run;
        const auto si = static_cast<std::size_t>(wk.session);
        r.id = text.keep(id);
        r.source = sessionSources[si];
        r.session = sessionIds[si];
        r.machine = s.machine;
        r.depth = s.depth;
        r.turn = ++wk.turns;
        r.startedAt = r.lastActivity = ts;
        r.inferred = inferred;
        r.alive = s.alive;
        wk.open = true;
    };
    for (std::size_t i = 0; i < sessions.size(); ++i) walking[i].session = static_cast<int>(i);
    auto walkingOf = [&](const std::string &session) -> Walking * {
        auto it = sidx.find(session);
        return it == sidx.end() ? nullptr : &walking[it->second];
    };
    std::string idText;
    // The run a row at ts continues: the session's turn, the run of a slash command typed
    // before it, or one opened (inferred) at ts when no prompt began one; none after a
    // warm-up. Activity after an end reopens the turn (a hook, a background task's
    // report or a queued message continued it).
    auto continued = [&](Walking &wk, const Session &s, std::int64_t ts) -> Walk * {
        if (wk.command) {
            idText.assign(s.source).append(":").append(wk.commandKey);
            const std::string name = std::move(wk.commandName);
            open(wk, s, idText, wk.commandAt, false);
            wk.walk.run.command = text.intern(name);
        } else if (wk.warmup) {
            return nullptr;
        } else if (!wk.turns) {
            idText = s.source + ":" + s.id + "@" + std::to_string(ts);
            open(wk, s, idText, ts, true);
        }
        Run &r = wk.walk.run;
        if (r.endedAt && ts > r.endedAt) r.endedAt = 0;
        r.lastActivity = std::max(r.lastActivity, ts);
        return &wk.walk;
    };
    // Every row of a session in time order; at one instant a prompt opens its run
    // before the other events, and the events come before the tokens.
    auto onEvent = [&](const EventRow &e) {
        Walking *wk = walkingOf(e.session);
        if (!wk) return;
        wk->lastRow = std::max(wk->lastRow, e.ts);
        const Session &s = sessions[static_cast<std::size_t>(wk->session)];
        if (e.kind == "prompt") {
            idText.assign(s.source).append(":").append(e.key);
            open(*wk, s, idText, e.ts, false);
            return;
        }
        if (e.kind == "command" || e.kind == "warmup") {
            wk->command = e.kind == "command";
            wk->warmup = !wk->command;
            wk->commandKey = e.key;
            wk->commandName = e.detail;
            wk->commandAt = e.ts;
            return;
        }
        // A turn's end closes the open turn; alone (before any work, or after a command
        // that did none) it starts nothing.
        if (e.kind == "end" && (!wk->open || wk->command || wk->warmup)) return;
        Walk *walk = continued(*wk, s, e.ts);
        if (!walk) return;
        Walk &w = *walk;
        Run &r = w.run;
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
            r.failure = text.keep(e.detail.empty() ? std::string_view("failed") : std::string_view(e.detail));
            r.endedAt = e.ts;
            w.pending.clear();
        }
    };
    auto onTokens = [&](const TokenRow &t) {
        Walking *wk = walkingOf(t.session);
        if (!wk) return;
        wk->lastRow = std::max(wk->lastRow, t.ts);
        Walk *walk = continued(*wk, sessions[static_cast<std::size_t>(wk->session)], t.ts);
        if (!walk) return;
        Walk &w = *walk;
        Run &r = w.run;
        r.tokens.add(t);
        if (t.model != "<synthetic>") {
            auto at = std::lower_bound(w.shares.begin(), w.shares.end(), std::string_view(t.model),
                                       [](const ModelShare &a, std::string_view b) { return a.first.view() < b; });
            if (at == w.shares.end() || at->first.view() != t.model) at = w.shares.insert(at, {text.intern(t.model), 0});
            at->second = addTokenCounts(at->second, t.total());
        }
        // Claude writes "<synthetic>" responses itself (API errors): they end nothing.
        if (endsTurn(t.stop) && t.model != "<synthetic>") {
            r.endedAt = t.ts;
            w.failed = false;
        }
    };
    {
        auto events = store.eventCursor(loadFrom);
        auto tokens = store.tokenCursor(loadFrom);
        EventRow e;
        TokenRow t;
        bool haveEvent = events.next(e), haveTokens = tokens.next(t);
        std::vector<EventRow> later;  // the non-prompt events of one instant
        while (haveEvent || haveTokens) {
            const std::int64_t ts = haveEvent && (!haveTokens || e.ts <= t.ts) ? e.ts : t.ts;
            if (ts > horizon) {  // rows come in time order: the rest lie ahead too
                holdBack(ts);
                break;
            }
            std::size_t nLater = 0;
            while (haveEvent && e.ts == ts) {
                if (e.kind == "prompt" || e.kind == "command" || e.kind == "warmup") {
                    onEvent(e);
                } else {
                    if (later.size() <= nLater) later.emplace_back();
                    std::swap(later[nLater++], e);
                }
                haveEvent = events.next(e);
            }
            for (std::size_t i = 0; i < nLater; ++i) onEvent(later[i]);
            while (haveTokens && t.ts == ts) {
                onTokens(t);
                haveTokens = tokens.next(t);
            }
        }
    }
    for (auto &wk : walking)
        if (wk.open) finish(wk, sessions[static_cast<std::size_t>(wk.session)], std::nullopt);
    // A session whose last row lies ahead ends, for now, with the last row shown.
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (sessions[i].lastAt <= horizon) continue;
        sessions[i].lastAt = std::max(sessions[i].firstAt, walking[i].lastRow);
        m.loaded[i].lastAt = sessions[i].lastAt;
    }
    walking.clear();
    walking.shrink_to_fit();

    // TODAY, widened to the last 72 hours when nothing ran today.
    auto touches = [&](const Run &r, std::int64_t from) { return core::touches(r, from, statuses); };
    bool anyToday = false;
    for (const auto &r : runs)
        if (touches(r, todayStart)) {
            anyToday = true;
            break;
        }
    if (in.since) {
        m.window = "SINCE";
        m.windowStart = in.since;
        m.windowEnd = in.until ? in.until : in.now;
    } else if (anyToday) {
        m.window = "TODAY";
        m.windowStart = todayStart;
        m.windowEnd = todayStart + 24 * kHour;
    } else {
        // Whole hours, so the band's fractions hold still between two collects.
        m.window = "LAST 72 HOURS";
        m.windowEnd = (in.now / kHour + 1) * kHour;
        m.windowStart = m.windowEnd - kWideWindow;
    }
    // The runs touching the window, by start (then id, then their sessions' order and
    // turn), put in place through an index so no second copy of the runs is made.
    auto kept = [&](const Run &r) { return touches(r, m.windowStart) && (!in.until || r.startedAt < in.until); };
    std::vector<std::uint32_t> order;
    order.reserve(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (kept(runs[i])) order.push_back(static_cast<std::uint32_t>(i));
    const std::size_t keptCount = order.size();
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const Run &x = runs[a], &y = runs[b];
        if (x.startedAt != y.startedAt) return x.startedAt < y.startedAt;
        if (x.id != y.id) return x.id < y.id;
        if (runSession[a] != runSession[b]) return runSession[a] < runSession[b];
        return x.turn < y.turn;
    });
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (!kept(runs[i])) order.push_back(static_cast<std::uint32_t>(i));
    runSession.clear();
    runSession.shrink_to_fit();
    // runs[j] becomes the old runs[order[j]], one cycle of the permutation at a time.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] == i) continue;
        Run held = runs[i];
        std::size_t j = i;
        for (;;) {
            const std::size_t k = order[j];
            order[j] = static_cast<std::uint32_t>(j);
            if (k == i) {
                runs[j] = held;
                break;
            }
            runs[j] = runs[k];
            j = k;
        }
    }
    order.clear();
    order.shrink_to_fit();
    runs.resize(keptCount);
    runs.shrink_to_fit();
    m.runs = std::move(runs);
    m.runIndex.reserve(m.runs.size());
    for (std::size_t i = 0; i < m.runs.size(); ++i)
        m.runIndex.push_back({idHash(m.runs[i].id), static_cast<std::uint32_t>(i)});
    std::sort(m.runIndex.begin(), m.runIndex.end());

    for (std::size_t i = 0; i < sessions.size(); ++i) {
        Session &s = sessions[i];
        if (s.lastAt < m.windowStart && !s.alive) continue;
        m.loaded[i].kept = static_cast<int>(m.sessions.size());
        m.sessionIndex[s.id] = static_cast<int>(m.sessions.size());
        m.sessions.push_back(std::move(s));
    }
    for (std::size_t i = 0; i < m.runs.size(); ++i) {
        auto it = m.sessionIndex.find(m.runs[i].session);
        if (it != m.sessionIndex.end()) m.sessions[static_cast<std::size_t>(it->second)].runs.push_back(static_cast<int>(i));
    }
    return m;
}

bool refreshModel(Model &m, const ModelInput &in) {
    const Statuses st(m.storage->text);
    // The window must stay what it is.
    const std::int64_t todayStart = localDayStart(in.now);
    if (todayStart != localDayStart(m.now)) return false;
    if (m.heldBack && m.heldBack <= in.now + RunTiming::kAheadMs) return false;  // rows whose time has come
    if (m.window == "TODAY" ? m.windowStart != todayStart : m.windowEnd != (in.now / kHour + 1) * kHour) return false;
    std::vector<char> alive(m.loaded.size());
    bool aliveChanged = false;
    for (std::size_t i = 0; i < m.loaded.size(); ++i) {
        const auto &s = m.loaded[i];
        alive[i] = aliveAt(s, in);
        aliveChanged |= static_cast<bool>(alive[i]) != s.alive;
        if ((s.kept >= 0) != (s.lastAt >= m.windowStart || alive[i])) return false;
    }
    // Each session's last turn, judged again; the runs in the window must stay those.
    std::vector<std::pair<std::size_t, Run>> judged;
    for (const auto &t : m.tails) {
        Run r = t.before;
        r.alive = alive[static_cast<std::size_t>(t.loaded)];
        judge(r, t.failed, t.oldestPending, r.alive, std::nullopt, in.now, st);
        const std::uint32_t h = static_cast<std::uint32_t>(std::hash<std::string_view>{}(r.id));
        std::optional<std::size_t> at;
        for (auto it = std::lower_bound(m.runIndex.begin(), m.runIndex.end(), std::pair<std::uint32_t, std::uint32_t>{h, 0});
             it != m.runIndex.end() && it->first == h; ++it)
            if (m.runs[it->second].id == r.id) at = it->second;
        if (at.has_value() != touches(r, m.windowStart, st)) return false;
        if (m.window != "TODAY" && touches(r, todayStart, st)) return false;  // something ran today after all
        if (at) judged.push_back({*at, r});
    }

    m.now = in.now;
    m.processes = in.processes;
    m.couplings = in.couplings;
    if (aliveChanged) {
        std::unordered_map<std::string_view, bool> bySession;
        for (std::size_t i = 0; i < m.loaded.size(); ++i) {
            auto &s = m.loaded[i];
            s.alive = alive[i];
            bySession[s.id] = s.alive;
            if (s.kept >= 0) m.sessions[static_cast<std::size_t>(s.kept)].alive = s.alive;
        }
        for (auto &r : m.runs) {
            auto it = bySession.find(r.session);
            if (it != bySession.end()) r.alive = it->second;
        }
    }
    for (auto &[at, r] : judged) {
        Run &into = m.runs[at];
        into.status = r.status;
        into.statusSince = r.statusSince;
        into.waitedMs = r.waitedMs;
        into.inferred = r.inferred;
        into.durationMs = r.durationMs;
        into.alive = r.alive;
    }
    return true;
}

}  // namespace tarsel::core
