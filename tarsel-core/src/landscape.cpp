/*
 * Turns a Model into a JSON scene of a fixed-size world. Machines become masses spread across it.
 * Up to 16 sessions become plinths placed around their machine, or beside their parent. Up to 64
 * live or just-ended runs become disturbances on their session's plinth, and the latest 512 runs
 * become strata along the model's time window. buildLandscape runs in stages that feed each other:
 * one pass over the runs fills the per-machine counts and live flags used later, and plinth
 * positions must exist before disturbances can be placed on them. Variation comes from hashing ids
 * rather than randomness, and coordinates are rounded to fixed steps.
 */
#include "landscape.hpp"

#include <algorithm>
#include <cmath>

namespace tarsel::core {

using nlohmann::json;

namespace {

// World size in the units of every x and y below; plinths are kept 30 inside each edge.
constexpr double kWorldW = 1160, kWorldH = 812;
// The golden angle in radians, so successive items on a ring or spiral never line up with earlier
// ones.
constexpr double kGolden = 2.399963229728653;
constexpr double kTwoPi = 6.283185307179586;

// FNV-1a, for stable per-id variation.
std::uint64_t hash(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Bytes are read as unsigned so that high bytes are not sign-extended before the xor.
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}
// Maps an id into [0, 1) in 10007 steps; a hash leaving remainder 5003 gives about 0.49996.
double unit(std::string_view s) { return static_cast<double>(hash(s) % 10007) / 10007.0; }
// Rounds to the nearest multiple of step, so q(1.2346, 0.01) is 1.23.
double q(double v, double step) { return std::round(v / step) * step; }
double clampd(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }

double energyOf(std::string_view status) {
    if (status == "running") return 0.9;
    if (status == "failed") return 0.7;
    if (status == "waiting") return 0.55;
    if (status == "completed") return 0.3;
    // Any other status, including an empty one, gets the lowest energy.
    return 0.12;
}

// A centre and its half-extents on each axis, emitted as extentX and extentY.
struct Place {
    double x = 0, y = 0, ex = 0, ey = 0;
};

}  // namespace

// With depth 1, turn 3 and command "build" this gives "proj · SUBAGENT · TURN 3 · build"; a run
// whose session is not found is labelled "unknown project".
std::string runLabel(const Model &model, const Run &run) {
    const Session *s = model.session(run.session);
    std::string project = s ? s->project : std::string("unknown project");
    std::string label = project;
    if (run.depth > 0) label += " · SUBAGENT";
    label += " · TURN " + std::to_string(run.turn);
    if (!run.command.empty()) label += " · " + std::string(run.command.view());
    return label;
}

json buildLandscape(const Model &m) {
    json doc;
    doc["time"] = m.now;
    json masses = json::array(), disturbances = json::array(), plinths = json::array(), couplings = json::array(),
         strata = json::array();

    // One pass over the runs (a busy day has hundreds of thousands): each machine's count,
    // which runs are live, and the few that may show as disturbances (in progress or just ended).
    const std::size_t nm = m.machines.size();
    // Live means running or waiting; it later ranks sessions for plinths and runs for
    // disturbances.
    auto isLive = [](const Run &r) { return r.status == "running" || r.status == "waiting"; };
    std::vector<int> runsPerMachine(nm, 0);
    std::vector<char> runLive;
    runLive.reserve(m.runs.size());
    std::vector<const Run *> recent;
    for (const auto &r : m.runs) {
        // A run whose machine index is out of range is not counted for any mass.
        if (r.machine >= 0 && static_cast<std::size_t>(r.machine) < nm) ++runsPerMachine[static_cast<std::size_t>(r.machine)];
        runLive.push_back(isLive(r));
        // An endedAt of 0 falls back to lastActivity, so a run is recent if it is live or its last
        // sign of life is under kRecentEndMs old.
        const std::int64_t end = r.endedAt ? r.endedAt : r.lastActivity;
        if (runLive.back() || m.now - end < kRecentEndMs) recent.push_back(&r);
    }

    // Masses.
    std::vector<Place> machinePlace(nm);
    for (std::size_t i = 0; i < nm; ++i) {
        const auto &mc = m.machines[i];
        Place p;
        // Each machine gets an equal slot of width. With 4 machines the slot is 290, centres fall
        // at 145, 435 and so on, and the extent is min(240, 121.8) = 121.8. Alternate y values of
        // 330 and 470 stagger neighbours.
        const double slot = kWorldW / static_cast<double>(nm);
        p.x = slot * (static_cast<double>(i) + 0.5);
        p.y = nm == 1 ? 360 : (i % 2 == 0 ? 330 : 470);
        p.ex = std::min(240.0, slot * 0.42);
        p.ey = p.ex * 0.72;
        machinePlace[i] = p;
        masses.push_back({{"id", mc.id},
                          {"kind", mc.kind},
                          {"x", p.x},
                          {"y", p.y},
                          {"extentX", p.ex},
                          {"extentY", p.ey},
                          {"seed", q(unit(mc.id), 0.001)},
                          {"name", mc.name},
                          {"prominence", runsPerMachine[i]}});
    }

    // Which sessions get a plinth: the renderer draws 16, so the live and latest win;
    // they are then laid out in order of their start, which does not move.
    std::vector<int> chosen;
    for (std::size_t i = 0; i < m.sessions.size(); ++i) chosen.push_back(static_cast<int>(i));
    // Once per session, not per comparison: a session of a busy day has thousands of runs.
    std::vector<char> liveScore(m.sessions.size());
    for (std::size_t i = 0; i < m.sessions.size(); ++i) {
        const Session &s = m.sessions[i];
        bool live = s.alive;
        // The entries of s.runs are used as indices into m.runs, through runLive.
        for (int ri : s.runs) live = live || runLive[static_cast<std::size_t>(ri)];
        liveScore[i] = live;
    }
    // Live sessions come first, then the most recent lastAt; the stable sort keeps the original
    // index order on ties.
    if (chosen.size() > 16) {
        std::stable_sort(chosen.begin(), chosen.end(), [&](int a, int b) {
            const auto &sa = m.sessions[static_cast<std::size_t>(a)], &sb = m.sessions[static_cast<std::size_t>(b)];
            bool la = liveScore[static_cast<std::size_t>(a)], lb = liveScore[static_cast<std::size_t>(b)];
            if (la != lb) return la;
            return sa.lastAt > sb.lastAt;
        });
        chosen.resize(16);
    }
    // The survivors are reordered by start time, with the id breaking ties, so a plinth does not
    // move when another session's lastAt changes.
    std::sort(chosen.begin(), chosen.end(), [&](int a, int b) {
        const auto &sa = m.sessions[static_cast<std::size_t>(a)], &sb = m.sessions[static_cast<std::size_t>(b)];
        return sa.firstAt != sb.firstAt ? sa.firstAt < sb.firstAt : sa.id < sb.id;
    });

    std::unordered_map<std::string, Place, ViewHash, std::equal_to<>> plinthPlace;
    std::vector<int> ringCount(nm, 0);
    std::unordered_map<std::string, int> childCount;
    // Parents before children, so a child can sit beside its parent.
    std::vector<int> order;
    for (int i : chosen)
        if (m.sessions[static_cast<std::size_t>(i)].depth == 0) order.push_back(i);
    for (int i : chosen)
        if (m.sessions[static_cast<std::size_t>(i)].depth != 0) order.push_back(i);
    std::vector<json> plinthJson(m.sessions.size());
    for (int i : order) {
        const Session &s = m.sessions[static_cast<std::size_t>(i)];
        // The machine index is clamped, so a session with an unknown machine sits on the first or
        // the last mass.
        const std::size_t mi = static_cast<std::size_t>(std::clamp(s.machine, 0, static_cast<int>(nm) - 1));
        const Place &mp = machinePlace[mi];
        Place p;
        // Grows 6 per run up to 6 runs: no runs gives 46, ten runs give 82.
        const double size = 46 + 6 * std::min<double>(6, static_cast<double>(s.runs.size()));
        auto parent = plinthPlace.find(s.parent);
        // A child whose parent got no plinth falls through to the ring like a top-level session.
        if (s.depth > 0 && parent != plinthPlace.end()) {
            const int k = ++childCount[s.parent];
            p.ex = parent->second.ex * 0.6;
            p.ey = parent->second.ey * 0.6;
            // The k-th child of a parent steps 14 right and 12 down from it, at 60% of its size.
            p.x = parent->second.x + 14.0 * k;
            p.y = parent->second.y + 12.0 * k;
        } else {
            // Around each machine, roots sit at golden-angle steps, and the radius widens by 12%
            // of the machine's extent every 5 plinths: k = 7 gives 0.57 times ex, flattened by
            // 0.72 in y.
            const int k = ringCount[mi]++;
            const double angle = k * kGolden + 0.6;
            const double radius = mp.ex * (0.45 + 0.12 * (k / 5));
            p.ex = size;
            p.ey = size * 0.55;
            p.x = mp.x + std::cos(angle) * radius;
            p.y = mp.y + std::sin(angle) * radius * 0.72;
        }
        p.x = q(clampd(p.x, 30, kWorldW - 30), 0.01);
        p.y = q(clampd(p.y, 30, kWorldH - 30), 0.01);
        // Stored before the next session, so later children and all disturbances can find this
        // plinth by session id.
        plinthPlace[s.id] = p;
        bool live = liveScore[static_cast<std::size_t>(i)];
        json pl = {{"id", s.id},
                   {"x", p.x},
                   {"y", p.y},
                   {"extentX", q(p.ex, 0.01)},
                   {"extentY", q(p.ey, 0.01)},
                   {"presence", live ? 1.0 : 0.55},
                   {"articulation", s.alive ? 1.0 : 0.75},
                   {"parentId", parent != plinthPlace.end() ? json(s.parent) : json(nullptr)},
                   {"empty", s.runs.empty()},
                   {"shoulder", 0.0},
                   {"projectLabel", s.project},
                   {"label", s.project},
                   {"observers", s.alive ? 2 : 1}};
        if (!s.title.empty()) pl["taskLabel"] = s.title;
        plinthJson[static_cast<std::size_t>(i)] = std::move(pl);
    }
    // Output follows chosen, the start-time order, rather than the parents-first placement order.
    for (int i : chosen) plinths.push_back(std::move(plinthJson[static_cast<std::size_t>(i)]));

    // Disturbances: runs in progress or just ended, on their session's plinth.
    std::vector<const Run *> shown;
    // A run is shown only if its session has a plinth.
    for (const Run *r : recent)
        if (plinthPlace.count(r->session)) shown.push_back(r);
    // Past 64, the live and most recently active runs are kept, then put back in start order, with
    // the id breaking ties.
    if (shown.size() > 64) {
        std::stable_sort(shown.begin(), shown.end(), [&](const Run *a, const Run *b) {
            if (isLive(*a) != isLive(*b)) return isLive(*a);
            return a->lastActivity > b->lastActivity;
        });
        shown.resize(64);
        std::stable_sort(shown.begin(), shown.end(), [](const Run *a, const Run *b) {
            return a->startedAt != b->startedAt ? a->startedAt < b->startedAt : a->id < b->id;
        });
    }
    std::unordered_map<std::string_view, int> onPlinth;
    for (const Run *r : shown) {
        const Session *s = m.session(r->session);
        const Place &pp = plinthPlace.find(r->session)->second;
        // The first run on a plinth sits at its centre; the k-th spirals out with radius
        // 0.35·ex·√(k/3), so k = 3 lies at 0.35·ex.
        const int k = onPlinth[r->session]++;
        const double angle = k * kGolden;
        const double radius = k == 0 ? 0 : pp.ex * 0.35 * std::sqrt(static_cast<double>(k) / 3.0);
        const double tokens = static_cast<double>(r->tokens.total());
        double articulation = r->alive ? 1.0 : 0.75;
        // Inferred runs are drawn less articulated: 0.85 if alive, 0.6 otherwise.
        if (r->inferred) articulation -= 0.15;
        const auto &mc = m.machines[static_cast<std::size_t>(std::clamp(r->machine, 0, static_cast<int>(nm) - 1))];
        // Extent is log-scaled: 999 tokens give log10(1000)/6 = 0.5, kept within 0.15 to 1 in
        // steps of 0.05. Rate reaches 1 at 20 tools, so 5 tools give 0.25.
        json d = {{"id", r->id},
                  {"x", q(clampd(pp.x + std::cos(angle) * radius, 0, kWorldW), 0.01)},
                  {"y", q(clampd(pp.y + std::sin(angle) * radius * 0.6, 0, kWorldH), 0.01)},
                  {"extent", q(clampd(std::log10(1 + tokens) / 6.0, 0.15, 1.0), 0.05)},
                  {"energy", energyOf(r->status)},
                  {"rate", q(clampd(static_cast<double>(r->tools) / 20.0, 0, 1), 0.05)},
                  {"phase", q(unit(r->id) * kTwoPi, 0.001)},
                  {"status", r->status},
                  {"statusSince", r->statusSince},
                  {"articulation", articulation},
                  {"shoulder", 0.0},
                  {"projectLabel", s ? s->project : std::string()},
                  {"label", runLabel(m, *r)},
                  {"massId", mc.id}};
        if (s && !s->title.empty()) d["taskLabel"] = s->title;
        disturbances.push_back(std::move(d));
    }

    // Strata: every run of the window in its machine's lane (the latest 512).
    const double span = static_cast<double>(std::max<std::int64_t>(1, m.windowEnd - m.windowStart));
    // The latest 512 means the last 512 entries of m.runs, not the last 512 by time.
    std::size_t first = m.runs.size() > 512 ? m.runs.size() - 512 : 0;
    for (std::size_t i = first; i < m.runs.size(); ++i) {
        const Run &r = m.runs[i];
        const Session *s = m.session(r.session);
        const std::int64_t end = r.endedAt ? r.endedAt : r.lastActivity;
        // Fractions of the window are clamped to 0..1, so runs that reach past the window's edges
        // are cut off at those edges.
        double a = clampd(static_cast<double>(r.startedAt - m.windowStart) / span, 0, 1);
        double b = clampd(static_cast<double>(end - m.windowStart) / span, 0, 1);
        const auto &mc = m.machines[static_cast<std::size_t>(std::clamp(r.machine, 0, static_cast<int>(nm) - 1))];
        json st = {{"id", r.id},
                   {"lane", r.machine},
                   {"startFraction", a},
                   {"endFraction", std::max(a, b)},
                   {"status", r.status},
                   {"projectLabel", s ? s->project : std::string()},
                   {"label", runLabel(m, r)},
                   {"massId", mc.id}};
        if (s && !s->title.empty()) st["taskLabel"] = s->title;
        strata.push_back(std::move(st));
    }

    // Transfers between machines are only known to the demo.
    for (const auto &c : m.couplings)
        couplings.push_back({{"id", c.id}, {"fromMassId", c.from}, {"toMassId", c.to}, {"energy", c.energy}});
    doc["masses"] = std::move(masses);
    doc["disturbances"] = std::move(disturbances);
    doc["plinths"] = std::move(plinths);
    doc["couplings"] = std::move(couplings);
    doc["strata"] = std::move(strata);
    return doc;
}

}  // namespace tarsel::core
