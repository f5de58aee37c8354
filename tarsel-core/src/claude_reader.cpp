#include "claude_reader.hpp"

#include <filesystem>
#include <system_error>

#include "clock.hpp"
#include "json_scan.hpp"

namespace tarsel::core {

namespace fs = std::filesystem;
namespace od = simdjson::ondemand;

ClaudeReader::ClaudeReader(std::vector<std::string> roots, std::string machine)
    : roots_(std::move(roots)), machine_(std::move(machine)) {}

std::vector<std::string> ClaudeReader::defaultRoots(const std::string &home, const char *configDir) {
    std::vector<std::string> out = pathList(configDir);
    if (!out.empty()) return out;
    return {home + "/.claude", home + "/.config/claude"};
}

bool ClaudeReader::installed() const { return anyDirectory(roots_); }

ReadStats ClaudeReader::collect(Store &store, std::int64_t sinceMs, const std::atomic<bool> *stop) {
    std::vector<std::string> dirs;
    for (const auto &root : roots_) dirs.push_back(root + "/projects");
    return readLogDirs(dirs, sinceMs, stop, [&](const std::string &path, ReadStats &stats) {
        readFile(store, path, stats);
    });
}

namespace {

struct ToolUse {
    std::string id, name;
};
struct ToolResult {
    std::string id;
    int flag = 0;  // 1 error, 2 rejected by the user, 3 interrupted
};

// What one line says, gathered in a single pass over its fields (key order varies).
struct Parsed {
    std::string_view type, uuid, sessionId, timestamp, cwd, agentId, requestId, subtype, title, attachment;
    bool sidechain = false, meta = false, apiError = false;
    // message
    std::string_view msgId, model, stop;
    std::int64_t input = 0, output = 0, cacheWrite = 0, cacheRead = 0;
    bool hasUsage = false;
    bool contentIsString = false, hasText = false, interrupted = false, commandEnvelope = false;
    std::string errorText;  // first text of the line; kept only for API error lines
    std::vector<ToolUse> uses;
    std::vector<ToolResult> results;
};

constexpr std::string_view kInterrupt = "[Request interrupted by user";
constexpr std::string_view kRejected = "The user doesn't want to proceed";

void readTextBlock(std::string_view prefix, Parsed &p) {
    if (scan::startsWith(prefix, kInterrupt)) {
        p.interrupted = true;
    } else if (scan::startsWith(prefix, "<command-") || scan::startsWith(prefix, "<local-command")) {
        p.commandEnvelope = true;
    } else {
        p.hasText = true;
    }
}

std::string_view resultPrefix(od::value content) {
    od::json_type t;
    if (content.type().get(t) != simdjson::SUCCESS) return {};
    if (t == od::json_type::string) return scan::rawPrefix(content);
    if (t != od::json_type::array) return {};
    for (auto el : content.get_array()) {
        od::object block;
        if (el.get_object().get(block) != simdjson::SUCCESS) continue;
        for (auto f : block) {
            if (std::string_view(f.unescaped_key()) == "text") return scan::rawPrefix(f.value());
        }
    }
    return {};
}

void readContent(od::value content, Parsed &p) {
    od::json_type t = content.type();
    if (t == od::json_type::string) {
        p.contentIsString = true;
        readTextBlock(scan::rawPrefix(content), p);
        return;
    }
    if (t != od::json_type::array) return;
    for (auto el : content.get_array()) {
        od::object block;
        if (el.get_object().get(block) != simdjson::SUCCESS) continue;
        std::string_view btype, id, name, toolUseId, textPrefix, resultText;
        bool isError = false;
        for (auto f : block) {
            std::string_view k = f.unescaped_key();
            if (k == "type") btype = scan::text(f.value());
            else if (k == "id") id = scan::text(f.value());
            else if (k == "name") name = scan::text(f.value());
            else if (k == "tool_use_id") toolUseId = scan::text(f.value());
            else if (k == "is_error") isError = scan::flag(f.value());
            else if (k == "text") textPrefix = scan::rawPrefix(f.value());
            else if (k == "content") resultText = resultPrefix(f.value());
        }
        // Strings from the parser live until the next line; copy what outlives a block.
        if (btype == "text") {
            if (p.errorText.empty()) p.errorText = std::string(textPrefix.substr(0, 60));
            readTextBlock(textPrefix, p);
        } else if (btype == "image" || btype == "document") {
            p.hasText = true;  // a pasted image or file is a prompt too
        } else if (btype == "tool_use" || btype == "server_tool_use") {
            if (!id.empty()) p.uses.push_back({std::string(id), std::string(name)});
        } else if (btype == "tool_result") {
            if (toolUseId.empty()) continue;
            int flag = 0;
            if (isError) {
                flag = 1;
                if (scan::startsWith(resultText, kRejected)) flag = 2;
                else if (scan::startsWith(resultText, "Interrupted by user")) flag = 3;
            }
            p.results.push_back({std::string(toolUseId), flag});
        }
    }
}

void readUsage(od::object usage, Parsed &p) {
    p.hasUsage = true;
    for (auto f : usage) {
        std::string_view k = f.unescaped_key();
        if (k == "input_tokens") p.input = scan::count(f.value());
        else if (k == "output_tokens") p.output = scan::count(f.value());
        else if (k == "cache_creation_input_tokens") p.cacheWrite = scan::count(f.value());
        else if (k == "cache_read_input_tokens") p.cacheRead = scan::count(f.value());
    }
}

void readMessage(od::object msg, Parsed &p) {
    for (auto f : msg) {
        std::string_view k = f.unescaped_key();
        if (k == "id") p.msgId = scan::text(f.value());
        else if (k == "model") p.model = scan::text(f.value());
        else if (k == "stop_reason") p.stop = scan::text(f.value());
        else if (k == "usage") {
            od::object u;
            if (f.value().get_object().get(u) == simdjson::SUCCESS) readUsage(u, p);
        } else if (k == "content") readContent(f.value(), p);
    }
}

// An attachment line's kind; for a queued command (text typed while the agent was busy)
// what its prompt is, read like a user line's content (never kept).
void readAttachment(od::object a, Parsed &p) {
    bool hasPrompt = false;
    for (auto f : a) {
        std::string_view k = f.unescaped_key();
        if (k == "type") {
            p.attachment = scan::text(f.value());
        } else if (k == "prompt" || k == "content") {
            hasPrompt = true;
            readContent(f.value(), p);
        }
    }
    if (!hasPrompt) p.hasText = true;  // its kind alone says the user typed it
}

// The API error text is Claude's own ("API Error: 529 ..."); keep it short and plain.
std::string cleanReason(std::string s) {
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty() && (static_cast<unsigned char>(s.back()) & 0x80)) s.pop_back();
    return s;
}

}  // namespace

void ClaudeReader::readFile(Store &store, const std::string &path, ReadStats &stats) {
    const scan::ReleaseParser release{parser_};  // after this file, whatever happens
    FileState state;
    if (auto previous = store.file(path)) state = *previous;
    state.path = path;
    state.source = "claude";
    // A top-level transcript is named after its session; subagent files after the agent.
    const std::string stem = fs::path(path).stem().string();
    std::map<std::string, SessionRow> sessions;
    std::map<std::string, std::string> titles;
    const bool known = !state.path.empty();
    ReadOutcome outcome;
    std::int64_t corruptBefore = stats.corrupt;
    try {
        outcome = LineReader::read(path, state, [&](const Line &line) {
            handleLine(store, line, path, stem, sessions, titles, stats);
        });
    } catch (const std::system_error &e) {
        if (e.code() == std::errc::no_such_file_or_directory) return;  // removed while listing
        stats.errors.push_back(path + ": " + e.code().message());
        return;
    }
    if (outcome.skipped || (outcome.bytes == 0 && !outcome.restarted && known)) return;
    stats.files += outcome.bytes > 0 ? 1 : 0;
    stats.bytes += outcome.bytes;
    stats.lines += outcome.lines;
    stats.corrupt += outcome.oversized;
    state.corrupt += (stats.corrupt - corruptBefore);
    stats.records += store.flush();
    for (auto &[id, row] : sessions) store.upsertSession(row);
    for (auto &[id, title] : titles) store.setSessionTitle(id, title);
    store.putFile(state);
}

void ClaudeReader::handleLine(Store &store, const Line &line, const std::string &path, const std::string &fileSession,
                              std::map<std::string, SessionRow> &sessions,
                              std::map<std::string, std::string> &titles, ReadStats &stats) {
    if (line.size == 0) return;
    Parsed p;
    try {
        od::document doc = parser_.iterate(simdjson::padded_string_view(line.data, line.size, line.capacity));
        od::object obj = doc.get_object();
        for (auto f : obj) {
            std::string_view k = f.unescaped_key();
            if (k == "type") p.type = scan::text(f.value());
            else if (k == "uuid") p.uuid = scan::text(f.value());
            else if (k == "sessionId") p.sessionId = scan::text(f.value());
            else if (k == "timestamp") p.timestamp = scan::text(f.value());
            else if (k == "cwd") p.cwd = scan::text(f.value());
            else if (k == "agentId") p.agentId = scan::text(f.value());
            else if (k == "requestId") p.requestId = scan::text(f.value());
            else if (k == "subtype") p.subtype = scan::text(f.value());
            else if (k == "isSidechain") p.sidechain = scan::flag(f.value());
            else if (k == "isMeta" || k == "isCompactSummary" || k == "isVisibleInTranscriptOnly")
                p.meta = p.meta || scan::flag(f.value());  // written by Claude itself, not typed
            else if (k == "isApiErrorMessage") p.apiError = scan::flag(f.value());
            else if (k == "message") {
                od::object m;
                if (f.value().get_object().get(m) == simdjson::SUCCESS) readMessage(m, p);
            } else if (k == "content") {
                readContent(f.value(), p);  // old sessions: role and content at the top level
            } else if (k == "attachment") {
                od::object a;
                if (f.value().get_object().get(a) == simdjson::SUCCESS) readAttachment(a, p);
            } else if (k == "title" || k == "aiTitle" || k == "customTitle") {
                p.title = scan::text(f.value());
            }
        }
    } catch (const simdjson::simdjson_error &) {
        ++stats.corrupt;
        return;
    }
    // A queued command enters the conversation as a prompt, though not on a user line.
    const bool queued = p.type == "attachment" && p.attachment == "queued_command";
    const bool user = p.type == "user" || queued, assistant = p.type == "assistant";
    const bool titled = p.type == "ai-title" || p.type == "custom-title";
    if (!user && !assistant && !titled) return;  // unknown and bookkeeping types are skipped

    std::string session, parent;
    std::string sid = p.sessionId.empty() ? fileSession : std::string(p.sessionId);
    if (p.sidechain && !p.agentId.empty()) {
        session = sid + "/" + std::string(p.agentId);
        parent = sid;
    } else if (p.sidechain && fileSession.rfind("agent-", 0) == 0) {
        // A subagent file whose lines do not name their agent: the file does.
        session = sid + "/" + fileSession.substr(6);
        parent = sid;
    } else {
        session = sid;
    }
    if (titled) {
        if (!p.title.empty()) titles[session] = std::string(p.title.substr(0, 120));
        return;
    }
    auto ts = parseTimestamp(p.timestamp);
    if (!ts) {
        ++stats.corrupt;
        return;
    }
    auto &s = sessions[session];
    if (s.id.empty()) {
        s.id = session;
        s.source = "claude";
        s.parent = parent;
        s.machine = machine_;
        s.file = path;
        s.firstAt = s.lastAt = *ts;
    }
    if (s.cwd.empty() && !p.cwd.empty()) s.cwd = std::string(p.cwd);
    if (s.firstAt == 0 || *ts < s.firstAt) s.firstAt = *ts;
    if (*ts > s.lastAt) s.lastAt = *ts;

    auto add = [&](const char *kind, std::string key, std::int64_t flag, std::string detail) {
        store.queueEvent(EventRow{"claude", kind, std::move(key), session, *ts, flag, std::move(detail)});
    };
    const std::string uuid(p.uuid);
    if (user) {
        for (auto &r : p.results) add("tool_result", r.id, r.flag, "");
        if (p.interrupted && !uuid.empty()) add("interrupt", uuid, 0, "");
        else if (p.hasText && !p.meta && p.results.empty() && !uuid.empty()) add("prompt", uuid, 0, "");
        return;
    }
    // assistant
    for (auto &u : p.uses) add("tool_use", u.id, 0, u.name.substr(0, 80));
    if (p.apiError && !uuid.empty()) add("fail", uuid, 0, cleanReason(p.errorText.empty() ? "API error" : p.errorText));
    if (!p.msgId.empty() && p.hasUsage) {
        TokenRow t;
        t.source = "claude";
        t.key = std::string(p.msgId);
        if (!p.requestId.empty()) t.key += ":" + std::string(p.requestId);
        t.session = session;
        t.ts = *ts;
        t.model = p.model.empty() ? "unknown" : std::string(p.model.substr(0, 120));
        t.input = p.input;
        t.output = p.output;
        t.cacheWrite = p.cacheWrite;
        t.cacheRead = p.cacheRead;
        t.stop = std::string(p.stop.substr(0, 40));
        store.queueTokens(std::move(t));
    }
}

}  // namespace tarsel::core
