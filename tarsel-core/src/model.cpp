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
    int session = -1;  // index into Model::loaded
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

// Turns sessions' rows, given in time order, into their runs: a turn is closed by its
// session's next prompt or by the end of the rows. Runs and the sessions' last turns
// (the tails) keep their texts in `storage`.
class RunWalker {
public:
    RunWalker(const ModelInput &in, Model::Storage &storage, std::vector<Model::Tail> &tails)
        : in_(in), storage_(storage), text_(storage.text), tails_(tails), statuses_(storage.text) {}

    // A session to walk, as Model::loaded[loaded]; it must outlive the walk.
    void add(const Session &s, int loaded) {
        at_.emplace(s.id, walking_.size());
        walking_.push_back(Walking{.session = loaded});
        sessions_.push_back(&s);
        ids_.push_back(text_.keep(s.id));
        sources_.push_back(text_.intern(s.source));
    }

    // Every row of a session in time order; at one instant a prompt opens its run
    // before the other events, and the events come before the tokens (see feedRows()).
    void event(const EventRow &e) {
        const std::size_t i = indexOf(e.session);
        if (i == npos) return;
        Walking &wk = walking_[i];
        wk.lastRow = std::max(wk.lastRow, e.ts);
        if (e.kind == "prompt") {
            idText_.assign(sessions_[i]->source).append(":").append(e.key);
            open(i, idText_, e.ts, false);
            return;
        }
        if (e.kind == "command" || e.kind == "warmup") {
            wk.command = e.kind == "command";
            wk.warmup = !wk.command;
            wk.commandKey = e.key;
            wk.commandName = e.detail;
            wk.commandAt = e.ts;
            return;
        }
        // A turn's end closes the open turn; alone (before any work, or after a command
        // that did none) it starts nothing.
        if (e.kind == "end" && (!wk.open || wk.command || wk.warmup)) return;
        Walk *walk = continued(i, e.ts);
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
            r.failure = text_.keep(e.detail.empty() ? std::string_view("failed") : std::string_view(e.detail));
            r.endedAt = e.ts;
            w.pending.clear();
        }
    }

    void tokens(const TokenRow &t) {
        const std::size_t i = indexOf(t.session);
        if (i == npos) return;
        walking_[i].lastRow = std::max(walking_[i].lastRow, t.ts);
        Walk *walk = continued(i, t.ts);
        if (!walk) return;
        Walk &w = *walk;
        Run &r = w.run;
        r.tokens.add(t);
        if (t.model != "<synthetic>") {
            auto at = std::lower_bound(w.shares.begin(), w.shares.end(), std::string_view(t.model),
                                       [](const ModelShare &a, std::string_view b) { return a.first.view() < b; });
            if (at == w.shares.end() || at->first.view() != t.model) at = w.shares.insert(at, {text_.intern(t.model), 0});
            at->second = addTokenCounts(at->second, t.total());
        }
        // Claude writes "<synthetic>" responses itself (API errors): they end nothing.
        if (endsTurn(t.stop) && t.model != "<synthetic>") {
            r.endedAt = t.ts;
            w.failed = false;
        }
    }

    // The rows are all given: each session's open turn is its last.
    void end() {
        for (std::size_t i = 0; i < walking_.size(); ++i)
            if (walking_[i].open) finish(i, std::nullopt);
    }

    std::int64_t lastRow(std::size_t i) const { return walking_[i].lastRow; }

    std::deque<Run> runs;             // as their turns finished
    std::vector<std::size_t> runSession;  // each run's session, as its index into Model::loaded

private:
    static constexpr std::size_t npos = SIZE_MAX;
    std::size_t indexOf(const std::string &session) const {
        auto it = at_.find(session);
        return it == at_.end() ? npos : it->second;
    }

    void finish(std::size_t i, std::optional<std::int64_t> next) {
        Walking &wk = walking_[i];
        Walk &w = wk.walk;
        Run &r = w.run;
        std::int64_t oldest = 0;
        for (auto &[k, ts] : w.pending) oldest = oldest ? std::min(oldest, ts) : ts;
        if (!next) tails_.push_back({r, w.failed, oldest, wk.session});
        judge(r, w.failed, oldest, sessions_[i]->alive, next, in_.now, statuses_);
        std::int64_t best = -1;
        for (auto &[model, n] : w.shares)
            if (n > best) best = n, r.model = model;
        r.modelTokens = storage_.shares.keep(w.shares);
        runs.push_back(r);
        runSession.push_back(static_cast<std::size_t>(wk.session));
        wk.open = false;
    }

    void open(std::size_t i, std::string_view id, std::int64_t ts, bool inferred) {
        Walking &wk = walking_[i];
        if (wk.open) finish(i, ts);
        wk.command = wk.warmup = false;
        wk.walk = Walk{};
        const Session &s = *sessions_[i];
        Run &r = wk.walk.run;
        r.id = text_.keep(id);
        r.source = sources_[i];
        r.session = ids_[i];
        r.machine = s.machine;
        r.depth = s.depth;
        r.turn = ++wk.turns;
        r.startedAt = r.lastActivity = ts;
        r.inferred = inferred;
        r.alive = s.alive;
        wk.open = true;
    }

    // The run a row at ts continues: the session's turn, the run of a slash command typed
    // before it, or one opened (inferred) at ts when no prompt began one; none after a
    // warm-up. Activity after an end reopens the turn (a hook, a background task's
    // report or a queued message continued it).
    Walk *continued(std::size_t i, std::int64_t ts) {
        Walking &wk = walking_[i];
        const Session &s = *sessions_[i];
        if (wk.command) {
            idText_.assign(s.source).append(":").append(wk.commandKey);
            const std::string name = std::move(wk.commandName);
            open(i, idText_, wk.commandAt, false);
            wk.walk.run.command = text_.intern(name);
        } else if (wk.warmup) {
            return nullptr;
        } else if (!wk.turns) {
            idText_ = s.source + ":" + s.id + "@" + std::to_string(ts);
            open(i, idText_, ts, true);
        }
        Run &r = wk.walk.run;
        if (r.endedAt && ts > r.endedAt) r.endedAt = 0;
        r.lastActivity = std::max(r.lastActivity, ts);
        return &wk.walk;
    }

    const ModelInput &in_;
    Model::Storage &storage_;
    TextPool &text_;
    std::vector<Model::Tail> &tails_;
    const Statuses statuses_;
    std::vector<Walking> walking_;
    std::vector<const Session *> sessions_;
    std::vector<PooledText> ids_, sources_;
    std::unordered_map<std::string, std::size_t, ViewHash, std::equal_to<>> at_;
    std::string idText_;
};

// Gives a walker the rows of two cursors as turns are walked: by time, and at one
// instant the prompts (and commands) first, then the other events, then the tokens.
// Stops at the first row dated after `horizon` and answers its time (0 for none).
std::int64_t feedRows(RowCursor events, RowCursor tokens, std::int64_t horizon, RunWalker &walker) {
    EventRow e;
    TokenRow t;
    bool haveEvent = events.next(e), haveTokens = tokens.next(t);
    std::vector<EventRow> later;  // the non-prompt events of one instant
    while (haveEvent || haveTokens) {
        const std::int64_t ts = haveEvent && (!haveTokens || e.ts <= t.ts) ? e.ts : t.ts;
        if (ts > horizon) return ts;  // rows come in time order: the rest lie ahead too
        std::size_t nLater = 0;
        while (haveEvent && e.ts == ts) {
            if (e.kind == "prompt" || e.kind == "command" || e.kind == "warmup") {
                walker.event(e);
            } else {
                if (later.size() <= nLater) later.emplace_back();
                std::swap(later[nLater++], e);
            }
            haveEvent = events.next(e);
        }
        for (std::size_t i = 0; i < nLater; ++i) walker.event(later[i]);
        while (haveTokens && t.ts == ts) {
            walker.tokens(t);
            haveTokens = tokens.next(t);
        }
    }
    return 0;
}

// A session as the store has it, before its runs are walked (its depth and project
// come from its parents).
Session sessionOf(const SessionRow &row, int machine) {
    Session s;
    s.id = row.id;
    s.source = row.source;
    s.parent = row.parent;
    s.cwd = row.cwd;
    s.project = projectName(row.cwd);
    s.title = row.title;
    s.file = row.file;
    s.machine = machine;
    s.firstAt = row.firstAt;
    s.lastAt = row.lastAt;
    return s;
}

// A session whose last row lies ahead ends, for now, with the last row shown.
std::int64_t shownLastAt(const Session &s, std::int64_t lastRow, std::int64_t horizon) {
    return s.lastAt <= horizon ? s.lastAt : std::max(s.firstAt, lastRow);
}

std::int64_t earliest(std::int64_t heldBack, std::int64_t ts) { return heldBack && ts ? std::min(heldBack, ts) : heldBack | ts; }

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
    m.loadFrom = std::min({todayStart, in.now - kWideWindow, in.since ? in.since : todayStart}) - 12 * kHour;
    auto sessionRows = store.sessionsActiveSince(m.loadFrom);
    const std::int64_t horizon = in.now + RunTiming::kAheadMs;

    std::vector<Session> sessions;
    std::unordered_map<std::string, std::size_t, ViewHash, std::equal_to<>> sidx;
    for (const auto &row : sessionRows) {
        if (row.firstAt > horizon) {  // nothing of it has happened yet
            m.heldBack = earliest(m.heldBack, row.firstAt);
            continue;
        }
        Session s = sessionOf(row, machineIndex(row.machine));
        Model::Loaded loaded{s.id, s.source, s.parent, row.machine, s.cwd, s.file, s.firstAt, s.lastAt, -1, false};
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

    // Each run, and the order its session was loaded in (for runs that start at the same
    // instant with the same id).
    std::deque<Run> runs;
    std::vector<std::size_t> runSession;
    {
        RunWalker walker(in, *m.storage, m.tails);
        for (std::size_t i = 0; i < sessions.size(); ++i) walker.add(sessions[i], static_cast<int>(i));
        m.heldBack =
            earliest(m.heldBack, feedRows(store.eventCursor(m.loadFrom), store.tokenCursor(m.loadFrom), horizon, walker));
        walker.end();
        for (std::size_t i = 0; i < sessions.size(); ++i)
            m.loaded[i].lastAt = sessions[i].lastAt = shownLastAt(sessions[i], walker.lastRow(i), horizon);
        runs = std::move(walker.runs);
        runSession = std::move(walker.runSession);
    }

    // TODAY, widened to the last 72 hours when nothing ran today.
    const Statuses statuses(m.storage->text);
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
        s.loaded = static_cast<int>(i);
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

namespace {

// A run walked into a scratch pool, its texts moved into the Model's: what `was` (the
// run it replaces) holds already is reused, so walking a session again adds only what
// changed.
Run rehome(Run r, const Run *was, Model::Storage &into, PooledText session) {
    TextPool &text = into.text;
    auto same = [&](PooledText Run::*field) { return was && was->*field == r.*field; };
    r.id = same(&Run::id) ? was->id : text.keep(r.id);
    r.session = session;
    r.source = text.intern(r.source);
    r.status = text.intern(r.status);
    r.model = text.intern(r.model);
    r.command = text.intern(r.command);
    r.failure = same(&Run::failure) ? was->failure : text.keep(r.failure);
    const bool sameShares = was && std::equal(r.modelTokens.begin(), r.modelTokens.end(), was->modelTokens.begin(),
                                              was->modelTokens.end());
    if (sameShares) {
        r.modelTokens = was->modelTokens;
    } else {
        std::vector<ModelShare> shares(r.modelTokens.begin(), r.modelTokens.end());
        for (auto &share : shares) share.first = text.intern(share.first);
        r.modelTokens = into.shares.keep(shares);
    }
    return r;
}

// A run's place among the Model's runs: by start, then id, its session's load order and turn.
struct RunOrder {
    std::int64_t startedAt;
    std::string_view id;
    std::size_t session;
    int turn;
    auto operator<=>(const RunOrder &) const = default;
};

}  // namespace

bool updateModel(Model &m, Store &store, const std::unordered_set<std::string> &touched, const ModelInput &in) {
    if (in.since || m.window == "SINCE") return false;
    // The moment first: every session judged again as if nothing was written, so a
    // refusal below leaves a Model that is merely behind.
    if (!refreshModel(m, in)) return false;
    const std::int64_t horizon = in.now + RunTiming::kAheadMs;
    const std::int64_t todayStart = localDayStart(in.now);
    // A run's place among the Model's runs (its session is one the window keeps).
    auto orderOf = [&](const Run &r) {
        const Session *s = m.session(r.session);
        return RunOrder{r.startedAt, r.id.view(), static_cast<std::size_t>(s ? s->loaded : 0), r.turn};
    };

    // The touched sessions the Model read, as the store has them now, each with the
    // Session the window keeps of it.
    std::int64_t heldBack = m.heldBack;
    std::deque<Session> walked;  // never moves: the walker points into it
    std::vector<Session *> kept;
    for (const auto &id : touched) {
        const auto row = store.session(id);
        auto it = m.sessionIndex.find(id);
        if (it == m.sessionIndex.end()) {
            if (!row || row->lastAt < m.loadFrom) continue;  // outside the rows the Model reads
            if (row->firstAt > horizon) {  // nothing of it has happened yet
                heldBack = earliest(heldBack, row->firstAt);
                continue;
            }
            return false;  // new to the Model, or read but outside the window (rows of days before)
        }
        Session &was = m.sessions[static_cast<std::size_t>(it->second)];
        const Model::Loaded &l = m.loaded[static_cast<std::size_t>(was.loaded)];
        // What other sessions' depth, project or order depend on must stay.
        if (!row || row->source != l.source || row->parent != l.parent || row->machine != l.machine ||
            row->cwd != l.cwd || row->file != l.file || row->firstAt != l.firstAt)
            return false;
        Session s = sessionOf(*row, was.machine);
        s.depth = was.depth;
        s.project = was.project;
        s.alive = aliveAt(Model::Loaded{s.id, s.source, s.parent, row->machine, s.cwd, s.file, s.firstAt, s.lastAt}, in);
        walked.push_back(std::move(s));
        kept.push_back(&was);
    }

    // Their runs, walked into a scratch pool.
    Model::Storage scratch;
    std::vector<Model::Tail> tails;
    RunWalker walker(in, scratch, tails);
    std::unordered_map<std::size_t, std::size_t> walkedAt;  // loaded index -> k
    for (std::size_t k = 0; k < walked.size(); ++k) {
        walker.add(walked[k], kept[k]->loaded);
        walkedAt.emplace(static_cast<std::size_t>(kept[k]->loaded), k);
    }
    for (const auto &s : walked)
        heldBack = earliest(heldBack, feedRows(store.eventCursor(s.id, m.loadFrom), store.tokenCursor(s.id, m.loadFrom),
                                               horizon, walker));
    walker.end();
    const Statuses st(m.storage->text);
    std::vector<std::vector<const Run *>> inWindow(walked.size());  // by k, in turn order
    for (std::size_t j = 0; j < walker.runs.size(); ++j) {
        const Run &r = walker.runs[j];
        if (m.window != "TODAY" && touches(r, todayStart, st)) return false;  // something ran today after all
        if (touches(r, m.windowStart, st)) inWindow[walkedAt.at(walker.runSession[j])].push_back(&r);
    }
    // Each session's runs in the Model must still be its first runs in the window, where
    // they were; the runs after them are new.
    for (std::size_t k = 0; k < walked.size(); ++k) {
        Session &s = walked[k];
        s.lastAt = shownLastAt(s, walker.lastRow(k), horizon);
        if (s.lastAt < m.windowStart && !s.alive) return false;  // it leaves the window
        const auto &before = kept[k]->runs;
        const auto &now = inWindow[k];
        if (now.size() < before.size()) return false;
        for (std::size_t j = 0; j < before.size(); ++j) {
            const Run &was = m.runs[static_cast<std::size_t>(before[j])];
            if (was.id != now[j]->id || was.startedAt != now[j]->startedAt) return false;
        }
    }

    // Nothing refuses now: the runs go in.
    std::vector<PooledText> sessionTexts;
    std::vector<Run> added;
    for (std::size_t k = 0; k < walked.size(); ++k) {
        const auto &before = kept[k]->runs;
        sessionTexts.push_back(before.empty() ? m.storage->text.keep(walked[k].id)
                                              : m.runs[static_cast<std::size_t>(before.front())].session);
        const auto &now = inWindow[k];
        for (std::size_t j = 0; j < now.size(); ++j) {
            if (j < before.size()) {
                Run &into = m.runs[static_cast<std::size_t>(before[j])];
                into = rehome(*now[j], &into, *m.storage, sessionTexts[k]);
            } else {
                added.push_back(rehome(*now[j], nullptr, *m.storage, sessionTexts[k]));
            }
        }
    }
    std::sort(added.begin(), added.end(), [&](const Run &a, const Run &b) { return orderOf(a) < orderOf(b); });
    // Where each new run goes among the runs as they were (almost always at the end).
    std::vector<std::size_t> places;
    for (const auto &a : added) {
        const RunOrder key = orderOf(a);
        const auto at = std::partition_point(m.runs.begin(), m.runs.end(), [&](const Run &r) { return orderOf(r) < key; });
        places.push_back(static_cast<std::size_t>(at - m.runs.begin()));
    }
    const std::size_t oldCount = m.runs.size();
    for (std::size_t j = added.size(); j-- > 0;)
        m.runs.insert(m.runs.begin() + static_cast<std::ptrdiff_t>(places[j]), added[j]);
    // Indices into the runs as they were, moved past the runs put before them.
    auto moved = [&](std::size_t i) {
        return i + static_cast<std::size_t>(std::upper_bound(places.begin(), places.end(), i) - places.begin());
    };
    if (!places.empty() && places.front() < oldCount) {
        for (auto &[hash, at] : m.runIndex) at = static_cast<std::uint32_t>(moved(at));
        for (auto &s : m.sessions)
            for (int &at : s.runs) at = static_cast<int>(moved(static_cast<std::size_t>(at)));
    }
    const std::size_t indexed = m.runIndex.size();
    for (std::size_t j = 0; j < added.size(); ++j) {
        const auto at = static_cast<std::uint32_t>(places[j] + j);
        m.runIndex.push_back({idHash(added[j].id), at});
        m.sessions[static_cast<std::size_t>(m.sessionIndex.find(added[j].session.view())->second)].runs.push_back(
            static_cast<int>(at));
    }
    std::sort(m.runIndex.begin() + static_cast<std::ptrdiff_t>(indexed), m.runIndex.end());
    std::inplace_merge(m.runIndex.begin(), m.runIndex.begin() + static_cast<std::ptrdiff_t>(indexed), m.runIndex.end());

    // The sessions and their last turns.
    for (std::size_t k = 0; k < walked.size(); ++k) {
        Model::Loaded &l = m.loaded[static_cast<std::size_t>(kept[k]->loaded)];
        std::sort(kept[k]->runs.begin(), kept[k]->runs.end());
        kept[k]->title = walked[k].title;
        kept[k]->lastAt = l.lastAt = walked[k].lastAt;
        kept[k]->alive = l.alive = walked[k].alive;
    }
    std::erase_if(m.tails, [&](const Model::Tail &t) { return walkedAt.count(static_cast<std::size_t>(t.loaded)) > 0; });
    for (auto &t : tails) {
        const std::size_t k = walkedAt.at(static_cast<std::size_t>(t.loaded));
        t.before = rehome(t.before, m.run(t.before.id), *m.storage, sessionTexts[k]);
        m.tails.push_back(std::move(t));
    }
    m.heldBack = heldBack;
    return true;
}

}  // namespace tarsel::core
