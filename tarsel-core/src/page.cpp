#include "page.hpp"

#include "clock.hpp"
#include "landscape.hpp"

namespace tarsel::core {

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

std::string renderPage(const Model &m, const std::vector<SourceEntry> &sources, const std::string &storePath) {
    std::string h;
    h += "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarsel Core</title>"
         "<style>body{background:#14161a;color:#e6e3db;font:13px/1.5 monospace;margin:2em}"
         "table{border-collapse:collapse}td,th{padding:2px 12px 2px 0;text-align:left}"
         "th{color:#8a8780;font-weight:normal}.failed{color:#e27c6c}.running{color:#f0c374}"
         ".waiting{color:#96afc4}.completed{color:#b4d2af}</style></head><body>";
    h += "<h1>TARSEL CORE</h1><p>Store " + htmlEscape(storePath) + " · window " + htmlEscape(m.window) +
         " · as of " + htmlEscape(localClock(m.now)) + "</p>";
    h += "<h2>SOURCES</h2><table><tr><th>source</th><th>presence</th><th>error</th></tr>";
    for (const auto &s : sources)
        h += "<tr><td>" + htmlEscape(s.id) + "</td><td class=\"" + htmlEscape(s.presence) + "\">" +
             htmlEscape(s.presence) + "</td><td>" + htmlEscape(s.error.value_or("")) + "</td></tr>";
    h += "</table><h2>MACHINES</h2><table>";
    for (const auto &mc : m.machines)
        h += "<tr><td>" + htmlEscape(mc.name) + "</td><td>" + htmlEscape(mc.kind) + "</td></tr>";
    h += "</table><h2>RUNS</h2><table><tr><th>started</th><th>run</th><th>status</th><th>duration</th>"
         "<th>tokens</th><th>tools</th></tr>";
    int shown = 0;
    for (auto it = m.runs.rbegin(); it != m.runs.rend() && shown < 200; ++it, ++shown) {
        const Run &r = *it;
        h += "<tr><td>" + htmlEscape(localClock(r.startedAt)) + "</td><td>" + htmlEscape(runLabel(m, r)) +
             "</td><td class=\"" + htmlEscape(std::string(r.status)) + "\">" + htmlEscape(std::string(r.status)) + "</td><td>" +
             htmlEscape(formatDuration(r.durationMs)) + "</td><td>" +
             htmlEscape(formatCount(static_cast<double>(r.tokens.total()))) + "</td><td>" + std::to_string(r.tools) +
             "</td></tr>";
    }
    h += "</table></body></html>";
    return h;
}

}  // namespace tarsel::core
