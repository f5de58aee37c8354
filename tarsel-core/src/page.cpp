/*
 * Builds two self-contained HTML pages as strings. renderPage lays out the day from a
 * TodayReading: headline, measures, an SVG hour chart, reading links, failures, grouped rows, the
 * newest runs of the Model's LOG and the source table. renderReadingPage lays out one
 * ActivityReading with its evidence. Each link goes through readingHref, which turns a
 * ReadingRequest's query items into a percent-encoded "/reading?" address. Each piece of text goes
 * through htmlEscape before it is placed in markup or attributes.
 */
#include "page.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "activity.hpp"
#include "clock.hpp"
#include "landscape.hpp"
#include "readings.hpp"

namespace tarsel::core {

namespace {

// One page, nothing fetched from anywhere: inline style and script only.
constexpr const char *kHead =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
    "script-src 'unsafe-inline'; img-src data:\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";

// The .failed, .running, .waiting, .completed and .idle classes are the names statusClass can
// return, so a status string styles its cell directly.
constexpr const char *kStyle =
    "<style>"
    ":root{--ink:230,227,219}"
    "body{background:#121418;color:rgba(var(--ink),.86);font:13px/1.55 ui-monospace,'IBM Plex Mono',Menlo,"
    "'DejaVu Sans Mono',monospace;margin:0}"
    "main{max-width:1040px;margin:0 auto;padding:40px 32px 64px}"
    "a{color:#a9b6ff;text-decoration:none}a:hover{text-decoration:underline}"
    ".eyebrow{font-size:10.5px;letter-spacing:.26em;color:rgba(var(--ink),.6);text-transform:uppercase}"
    "h1{font-size:18px;font-weight:500;letter-spacing:.16em;color:rgba(var(--ink),.95);margin:10px 0 8px;"
    "text-transform:uppercase}"
    "h2{font-size:10px;font-weight:400;letter-spacing:.24em;color:rgba(var(--ink),.6);margin:0 0 12px;"
    "padding-top:14px;border-top:1px solid rgba(var(--ink),.1);text-transform:uppercase}"
    "section{margin:30px 0}.clauses p{margin:2px 0}"
    ".measures{display:grid;grid-template-columns:repeat(auto-fill,minmax(230px,1fr));gap:14px 28px}"
    ".m .k{font-size:10px;letter-spacing:.16em;color:rgba(var(--ink),.6)}"
    ".m .v{font-size:17px;color:rgba(var(--ink),.95)}.m .n{font-size:11px;color:rgba(var(--ink),.6)}"
    ".m .i{font-size:10px;color:rgba(var(--ink),.5)}"
    ".links{display:flex;flex-wrap:wrap;gap:8px}"
    ".links a{border:1px solid rgba(var(--ink),.3);padding:4px 10px;font-size:11px;letter-spacing:.08em;"
    "color:rgba(var(--ink),.88)}.links a:hover{border-color:rgba(var(--ink),.7);text-decoration:none}"
    "table{border-collapse:collapse;width:100%}td,th{padding:4px 14px 4px 0;text-align:left;vertical-align:top}"
    "th{font-weight:400;font-size:10px;letter-spacing:.16em;color:rgba(var(--ink),.6);cursor:pointer;"
    "white-space:nowrap;user-select:none}th[data-dir=asc]::after{content:' \\2191'}th[data-dir=desc]::after{content:' \\2193'}"
    "td.num,th.num{text-align:right}tbody tr:hover{background:rgba(var(--ink),.04)}"
    ".failed{color:#e27c6c}.running{color:#f0c374}.waiting{color:#96afc4}.completed{color:rgba(180,210,175,.85)}"
    ".idle{color:rgba(var(--ink),.6)}.dim{color:rgba(var(--ink),.55)}.small{font-size:11px}"
    ".fail{display:grid;grid-template-columns:64px 1fr;gap:2px 10px;margin-bottom:8px}"
    ".partial{border:1px dashed rgba(var(--ink),.35);padding:8px 12px;margin:14px 0}"
    "code{color:rgba(var(--ink),.8);background:rgba(var(--ink),.06);padding:3px 6px}"
    "svg text{font:10px ui-monospace,Menlo,'DejaVu Sans Mono',monospace}"
    ".bar{display:inline-block;height:3px;background:rgba(var(--ink),.45);vertical-align:middle}"
    "</style>";

// Reloads while open (keeping the LOG's sort in the address) and sorts the LOG by column.
constexpr const char *kScript =
    "<script>"
    "(function(){"
    "var t=document.getElementById('log');"
    "function sortBy(col,dir){if(!t)return;var b=t.tBodies[0],rows=[].slice.call(b.rows);"
    "var th=t.tHead.rows[0].cells[col],num=th.classList.contains('num');"
    "rows.sort(function(x,y){var a=x.cells[col].getAttribute('data-v')||x.cells[col].textContent,"
    "c=y.cells[col].getAttribute('data-v')||y.cells[col].textContent;"
    "var r=num?(parseFloat(a)-parseFloat(c)):a.localeCompare(c);return dir==='asc'?r:-r;});"
    "rows.forEach(function(r){b.appendChild(r);});"
    "[].forEach.call(t.tHead.rows[0].cells,function(c,i){c.setAttribute('data-dir',i===col?dir:'');});}"
    "if(t){[].forEach.call(t.tHead.rows[0].cells,function(c,i){c.addEventListener('click',function(){"
    "var dir=c.getAttribute('data-dir')==='desc'?'asc':'desc';sortBy(i,dir);"
    "history.replaceState(null,'','#sort='+i+','+dir);});});"
    "var m=/#sort=(\\d+),(asc|desc)/.exec(location.hash);if(m)sortBy(+m[1],m[2]);}"
    "setTimeout(function(){location.reload();},15000);"
    "})();"
    "</script>";

// Passes through only the five known status names; anything else, including an empty string, gives
// no class.
std::string statusClass(const std::string &status) {
    for (const char *s : {"running", "waiting", "failed", "completed", "idle"})
        if (status == s) return s;
    return "";
}

// Builds name=value pairs joined by '&' in the order queryItems returns them. Only values are
// percent-encoded; names are used as they stand.
std::string readingHref(const ReadingRequest &r) {
    std::string href = "/reading?";
    bool first = true;
    for (const auto &item : r.queryItems()) {
        std::string v;
        for (unsigned char c : item.value) {
            // Letters, digits and "-_.~" stay as they are; any other byte becomes %XX in
            // upper-case hex, so "run:ab" becomes "run%3Aab".
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') v += static_cast<char>(c);
            else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                v += buf;
            }
        }
        href += (first ? "" : "&") + item.name + "=" + v;
        first = false;
    }
    // The whole address is escaped once more because it goes inside an href attribute: a '&'
    // between pairs is written as "&amp;".
    return htmlEscape(href);
}

std::string link(const ReadingRequest &r, const std::string &text) {
    return "<a href=\"" + readingHref(r) + "\">" + htmlEscape(text) + "</a>";
}

// The hours as columns: the height is compute time (an hour's worth fills it), brighter
// where more than one run was in flight at once.
std::string hoursChart(const TodayReading &t) {
    const int n = static_cast<int>(t.hours.size());
    // With no hours there is no chart at all; the caller also skips the section in that case.
    if (!n) return "";
    // The 960 units are shared by n columns with 3-unit gaps. With 24 hours, colW = (960 - 69) /
    // 24 = 37.125.
    const double W = 960, colW = (W - 3.0 * (n - 1)) / n;
    std::string svg = "<svg viewBox=\"0 0 960 112\" width=\"100%\" role=\"img\" aria-label=\"";
    std::string aria;
    for (const auto &h : t.hours) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%02d:00, %s in flight, %lld runs; ", static_cast<int>(h.hour),
                      formatDuration(static_cast<std::int64_t>(h.computeMs)).c_str(), static_cast<long long>(h.runs));
        aria += buf;
    }
    svg += htmlEscape(aria) + "\">";
    for (int i = 0; i < n; ++i) {
        const auto &h = t.hours[static_cast<std::size_t>(i)];
        const double x = (colW + 3) * i;
        // Bar height scales compute time to at most 64 units for a full hour: 30 minutes (1800000
        // ms) gives 32. Any hour below that still gets at least 1 unit, and the bars stand on y =
        // 86.
        const double b = h.computeMs >= 3600000 ? 64 : std::max(64 * h.computeMs / 3600000, 1.0);
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"rgba(230,227,219,%s)\"><title>"
                      "%02d:00 · %s in flight · %lld runs · up to %lld at once</title></rect>",
                      x, 86 - b, colW, b, h.peak < 2 ? "0.4" : "0.72", static_cast<int>(h.hour),
                      formatDuration(static_cast<std::int64_t>(h.computeMs)).c_str(), static_cast<long long>(h.runs),
                      static_cast<long long>(h.peak));
        svg += buf;
        // The duration label above a bar needs at least a minute of compute time and a column at
        // least 26 units wide.
        if (h.computeMs >= 60000 && colW >= 26) {
            std::snprintf(buf, sizeof buf,
                          "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"rgba(230,227,219,.7)\" "
                          "font-size=\"9\">%s</text>",
                          x + colW / 2, 86 - b - 4, formatDuration(static_cast<std::int64_t>(h.computeMs)).c_str());
            svg += buf;
        }
        // Narrow columns (below 26 units) label every other hour so the labels do not overlap. At
        // 24 hours every hour is labelled.
        if (i % (colW >= 26 ? 1 : 2) == 0) {
            std::snprintf(buf, sizeof buf,
                          "<text x=\"%.1f\" y=\"104\" text-anchor=\"middle\" fill=\"rgba(230,227,219,.6)\">%02d</text>",
                          x + colW / 2, static_cast<int>(h.hour));
            svg += buf;
        }
    }
    return svg + "</svg>";
}

}  // namespace

// Replaces the five characters that are special in HTML text and quoted attributes. Every other
// byte, including non-ASCII, is copied as is.
std::string htmlEscape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string renderPage(const Model &m, const TodayReading &t, const std::vector<SourceEntry> &sources,
                       const std::string &storePath) {
    using Q = ReadingRequest::Query;
    using S = ReadingRequest::Scope;
    std::string h = kHead;
    h += "<title>Tarsel · " + htmlEscape(t.window) + "</title>" + kStyle + "</head><body><main>";
    h += "<div class=\"eyebrow\">TARSEL · " + htmlEscape(t.window) + " · AS OF " + htmlEscape(localClock(m.now)) +
         "</div><h1>" + htmlEscape(t.headline) + "</h1><div class=\"clauses\">";
    for (const auto &c : t.clauses) h += "<p>" + htmlEscape(c) + "</p>";
    h += "</div>";

    h += "<section><h2>Measures</h2><div class=\"measures\">";
    // Measure keys that match a label here link to their reading. Any other key is shown as plain
    // escaped text.
    const std::map<std::string, ReadingRequest> targets = {
        {"RUNS", {Q::summary, S::today, "lifecycle", std::nullopt}},
        {"TIME IN FLIGHT", {Q::summary, S::today, "duration", std::nullopt}},
        {"TOKENS", {Q::availability, S::today, "tokens", std::nullopt}},
        {"TOOL CALLS", {Q::breakdown, S::today, "errors", "model"}},
        {"WAITING ON YOU", {Q::availability, S::today, "waits", std::nullopt}}};
    for (const auto &ms : t.measures) {
        h += "<div class=\"m\"><div class=\"k\">";
        auto target = targets.find(ms.key);
        h += target != targets.end() ? link(target->second, ms.key) : htmlEscape(ms.key);
        // A measure's tone is used as a status class, so only the five known tones colour the
        // value.
        h += "</div><div class=\"v " + statusClass(ms.tone.value_or("")) + "\">" + htmlEscape(ms.value);
        if (ms.inferred) h += " <span class=\"i\">inferred</span>";
        h += "</div>";
        if (ms.note) h += "<div class=\"n\">" + htmlEscape(*ms.note) + "</div>";
        h += "</div>";
    }
    h += "</div></section>";

    if (!t.hours.empty()) {
        h += "<section><h2>Hour by hour</h2>" + hoursChart(t) + "<div class=\"small dim\">";
        if (t.busiest) h += "busiest " + htmlEscape(*t.busiest) + " · ";
        h += "brighter columns had more than one run in flight at once</div></section>";
    }

    h += "<section><h2>Readings</h2><div class=\"links\">";
    const std::pair<const char *, ReadingRequest> readings[] = {
        {"Summary", {Q::summary, S::today, std::nullopt, std::nullopt}},
        {"How runs ended", {Q::summary, S::today, "lifecycle", std::nullopt}},
        {"Time in flight", {Q::summary, S::today, "duration", std::nullopt}},
        {"Tokens", {Q::availability, S::today, "tokens", std::nullopt}},
        {"Waiting on you", {Q::availability, S::today, "waits", std::nullopt}},
        {"Tool calls and errors", {Q::breakdown, S::today, "errors", "model"}},
        {"By model", {Q::breakdown, S::today, std::nullopt, "model"}},
        {"By project", {Q::breakdown, S::today, std::nullopt, "project"}},
        {"By agent", {Q::breakdown, S::today, std::nullopt, "agent"}},
        {"Who ran them", {Q::breakdown, S::today, std::nullopt, "executor"}},
        {"Against yesterday", {Q::compare, S::today, std::nullopt, std::nullopt}},
        {"Last 7 days", {Q::summary, S::last7d, std::nullopt, std::nullopt}},
        {"7 days against the 7 before", {Q::compare, S::last7d, std::nullopt, std::nullopt}},
        {"What these sources tell", {Q::availability, S::today, std::nullopt, std::nullopt}},
    };
    for (const auto &[label, r] : readings) h += link(r, label);
    h += "</div></section>";

    if (!t.failures.empty()) {
        h += "<section><h2>Failures</h2>";
        // Each failure links to a summary scoped to its run through the "run:" prefix, with the
        // reason shown beneath the label.
        for (const auto &f : t.failures)
            h += "<div class=\"fail\"><span class=\"dim\">" + htmlEscape(f.at) + "</span><span>" +
                 link({Q::summary, S::today, "run:" + f.id, std::nullopt}, f.label) + "<br><span class=\"failed\">" +
                 htmlEscape(f.reason) + "</span></span></div>";
        h += "</section>";
    }

    for (const auto &g : t.groups) {
        if (g.rows.empty()) continue;
        h += "<section><h2>" + htmlEscape(g.title) + "</h2><table><tbody>";
        for (const auto &r : g.rows) {
            // The bar is the row's fraction of 160 px, clamped to 0..1 and rounded: 0.25 gives 40
            // px. Zero still draws 1 px, so every row shows a mark.
            const int w = static_cast<int>(std::lround(std::clamp(r.fraction, 0.0, 1.0) * 160));
            h += "<tr><td>" + htmlEscape(r.label) + "</td><td class=\"num\">" + htmlEscape(r.detail) +
                 (r.failed ? " <span class=\"failed\">" + std::to_string(r.failed) + " failed</span>" : std::string()) +
                 "</td><td><span class=\"bar\" style=\"width:" + std::to_string(std::max(w, 1)) + "px\"></span></td></tr>";
        }
        h += "</tbody></table></section>";
    }

    // The LOG, latest first; a busy day shows its latest runs (the whole LOG is a command away).
    constexpr std::size_t kMostRows = 1000;
    // The heading counts every run in the model, even when the table below is cut to kMostRows.
    h += "<section><h2>Log · " + groupedCount(static_cast<std::int64_t>(m.runs.size())) + " runs</h2>";
    if (m.runs.size() > kMostRows)
        h += "<p class=\"small dim\">The latest " + groupedCount(kMostRows) +
             " are shown; all of them: <code>tarsel-core --log</code></p>";
    h += "<table id=\"log\"><thead><tr><th>STARTED</th><th>RUN</th><th>STATUS</th><th class=\"num\">DURATION</th>"
         "<th class=\"num\">TOKENS</th><th class=\"num\">TOOLS</th><th class=\"num\">WAITED</th><th>MODEL</th></tr>"
         "</thead><tbody>";
    std::size_t shown = 0;
    // Walks m.runs from the end, so the runs at the back are listed first, and stops after
    // kMostRows rows.
    for (auto it = m.runs.rbegin(); it != m.runs.rend() && shown < kMostRows; ++it, ++shown) {
        const Run &r = *it;
        // The text shows "stopped" for a stopped run, while the cell's class still comes from
        // r.status.
        const std::string status = r.stopped ? "stopped" : std::string(r.status);
        // The data-v attributes hold raw numbers, which the script sorts on in place of the
        // formatted text, so "1h 2m" sorts by its milliseconds.
        h += "<tr><td data-v=\"" + std::to_string(r.startedAt) + "\">" + htmlEscape(localClock(r.startedAt)) + "</td><td>" +
             link({Q::summary, S::today, "run:" + std::string(r.id), std::nullopt}, runLabel(m, r)) +
             "</td><td class=\"" + statusClass(std::string(r.status)) + "\">" + htmlEscape(status) +
             "</td><td class=\"num\" data-v=\"" + std::to_string(r.durationMs) + "\">" + htmlEscape(formatDuration(r.durationMs)) +
             "</td><td class=\"num\" data-v=\"" + std::to_string(r.tokens.total()) + "\">" +
             htmlEscape(formatCount(static_cast<double>(r.tokens.total()))) + "</td><td class=\"num\" data-v=\"" +
             std::to_string(r.tools) + "\">" + std::to_string(r.tools) + "</td><td class=\"num\" data-v=\"" +
             std::to_string(r.waitedMs) + "\">" + htmlEscape(formatDuration(r.waitedMs)) + "</td><td class=\"dim\">" +
             htmlEscape(std::string(r.model)) + "</td></tr>";
    }
    h += "</tbody></table></section>";

    h += "<section><h2>Sources</h2><table><tbody>";
    for (const auto &s : sources)
        h += "<tr><td>" + htmlEscape(s.id) + "</td><td class=\"" + (s.presence == "failed" ? "failed" : "") + "\">" +
             htmlEscape(s.presence) + "</td><td class=\"dim\">" + htmlEscape(s.origin.value_or("")) +
             "</td><td class=\"failed\">" + htmlEscape(s.error.value_or("")) + "</td></tr>";
    // The footer's 15 seconds matches the setTimeout reload in kScript; changing one alone makes
    // the text wrong.
    h += "</tbody></table><p class=\"small dim\">Store " + htmlEscape(storePath) + " · " +
         std::to_string(m.machines.size()) + (m.machines.size() == 1 ? " machine" : " machines") +
         " · this page refreshes itself every 15 seconds</p></section>";
    h += std::string("</main>") + kScript + "</body></html>";
    return h;
}

std::string renderReadingPage(const ActivityReading &a) {
    using Q = ReadingRequest::Query;
    using S = ReadingRequest::Scope;
    std::string h = kHead;
    h += "<title>Tarsel · " + htmlEscape(a.title) + "</title>" + kStyle + "</head><body><main>";
    h += "<div class=\"eyebrow\"><a href=\"/\">TARSEL</a> · READING</div><h1>" + htmlEscape(a.title) +
         "</h1><div class=\"eyebrow\">" + htmlEscape(a.resolution) + "</div>";
    if (a.window) h += "<p class=\"dim\">" + htmlEscape(*a.window) + "</p>";
    if (a.periods) {
        h += "<table class=\"small\"><tbody>";
        for (const auto &p : *a.periods)
            h += "<tr><td>" + htmlEscape(p.k) + "</td><td class=\"dim\">" + htmlEscape(p.w) + "</td><td>" + htmlEscape(p.s) +
                 "</td></tr>";
        h += "</tbody></table>";
    }
    if (a.qualification) h += "<p>" + htmlEscape(*a.qualification) + "</p>";
    h += "<div class=\"links\">";
    // An ordinary reading offers the same request at both scopes plus a comparison. A comparison
    // links back to a summary of its own scope.
    if (a.request.query != Q::compare) {
        h += link(a.request.scoped(S::today), "Today");
        h += link(a.request.scoped(S::last7d), "Last 7 days");
        h += link({Q::compare, a.request.scope, std::nullopt, std::nullopt}, "Against previous");
    } else {
        h += link({Q::summary, a.request.scope, std::nullopt, std::nullopt}, "Summary of A");
    }
    h += "</div>";
    if (a.partial) h += "<div class=\"partial\">PARTIAL: this reading rests on incomplete data.</div>";
    h += "<section>";
    if (a.verdict) h += "<h1>" + htmlEscape(*a.verdict) + "</h1>";
    if (a.finding) h += "<p>" + htmlEscape(*a.finding) + "</p>";
    for (const auto &r : a.reasons) h += "<p class=\"small\"><span class=\"dim\">" + htmlEscape(r.k) + "</span> " + htmlEscape(r.v) + "</p>";
    h += "</section>";
    if (!a.observation.empty()) {
        h += "<section><h2>Observation</h2><table><tbody>";
        for (const auto &r : a.observation)
            h += "<tr><td class=\"dim\">" + htmlEscape(r.k) + "</td><td>" + htmlEscape(r.v) + "</td></tr>";
        h += "</tbody></table></section>";
    }
    if (!a.evidence.empty()) {
        h += "<section><h2>Evidence" + (a.evidenceCaption ? " · " + htmlEscape(*a.evidenceCaption) : std::string()) +
             "</h2><table><tbody>";
        for (const auto &e : a.evidence) {
            // Evidence with a focus request becomes a link to that reading; other evidence is
            // shown as plain text.
            h += "<tr><td>" + (e.focus ? link(*e.focus, e.k) : htmlEscape(e.k));
            if (e.t) h += "<br><span class=\"small dim\">" + htmlEscape(*e.t) + "</span>";
            // Only the marker "failed" is coloured; every other marker is dimmed.
            h += "</td><td class=\"num\">" + htmlEscape(e.v) + "</td><td class=\"small " +
                 (e.e == "failed" ? std::string("failed") : std::string("dim")) + "\">" + htmlEscape(e.e) + "</td></tr>";
        }
        h += "</tbody></table></section>";
    }
    // The terminal command is escaped like all other text before it goes inside code.
    h += "<section><h2>Terminal</h2><code>" + htmlEscape(a.command) + "</code></section>";
    h += "</main></body></html>";
    return h;
}

}  // namespace tarsel::core
