#include "claude_reader.hpp"

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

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
    std::string_view type, uuid, parentUuid, sessionId, timestamp, cwd, agentId, requestId, subtype, title, attachment;
    bool sidechain = false, meta = false, apiError = false;
    // message
    std::string_view msgId, model, stop;
    std::int64_t input = 0, output = 0, cacheWrite = 0, cacheRead = 0;
    bool hasUsage = false;
    bool contentIsString = false, hasText = false, interrupted = false, commandEnvelope = false;
    // Written by Claude Code for the person, not typed: a background task reporting, the
    // shell of bash mode, a subagent's warm-up; or typed, as a slash command.
    bool notification = false, warmup = false, plan = false;
    std::string command;  // the slash command's name, for a command envelope
    std::string errorText;  // first text of the line; kept only for API error lines
    std::vector<ToolUse> uses;
    std::vector<ToolResult> results;
};

constexpr std::string_view kInterrupt = "[Request interrupted by user";
constexpr std::string_view kRejected = "The user doesn't want to proceed";
// Enough of a text to find a command's name after the tags before it.
constexpr std::size_t kTextPrefix = 200;

// "/review" from "<command-message>review</command-message>\n<command-name>/review</command-name>".
std::string commandName(std::string_view text) {
    constexpr std::string_view open = "<command-name>";
    const auto at = text.find(open);
    if (at == std::string_view::npos) return "/command";
    std::string_view name = text.substr(at + open.size());
    name = name.substr(0, name.find('<'));  // the closing tag, or the end of the prefix read
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (name.empty()) return "/command";
    return std::string(name.substr(0, 60));
}

void readTextBlock(std::string_view prefix, Parsed &p) {
    if (scan::startsWith(prefix, kInterrupt)) {
        p.interrupted = true;
    } else if (scan::startsWith(prefix, "<command-name>") || scan::startsWith(prefix, "<command-message>") ||
               scan::startsWith(prefix, "<command-args>")) {
        p.commandEnvelope = true;
        if (p.command.empty()) p.command = commandName(prefix);
    } else if (scan::startsWith(prefix, "<local-command") || scan::startsWith(prefix, "<bash-") ||
               scan::startsWith(prefix, "<user-memory-input>")) {
        // a command's output, and bash mode (the person ran a shell command; the agent did nothing)
    } else if (scan::startsWith(prefix, "<task-notification>")) {
        p.notification = true;
    } else {
        if (prefix == "Warmup") p.warmup = true;
        if (scan::startsWith(prefix, "Implement the following plan:")) p.plan = true;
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
        readTextBlock(scan::rawPrefix(content, kTextPrefix), p);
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
            else if (k == "text") textPrefix = scan::rawPrefix(f.value(), kTextPrefix);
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
        } else if (k == "commandMode") {
            if (scan::text(f.value()) == "task-notification") p.notification = true;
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

// Which turn each line belongs to, by its parentUuid: a line written late (an interrupt
// after a later prompt) still belongs to the turn of the line it answers. Kept for the
// last lines of a file and its last turn starts, also across reads.
struct ClaudeReader::Chain {
    struct Entry {
        char id[40];
        std::uint8_t n = 0;
        std::int64_t start = 0;
    };
    static constexpr std::size_t kLines = 128, kKept = 32, kStarts = 8;
    std::array<Entry, kLines> ring{};
    std::size_t next = 0, count = 0;
    std::array<std::int64_t, kStarts> starts{};  // the last turn starts, in file order
    std::size_t nStarts = 0;

    std::int64_t latest() const { return nStarts ? starts[(nStarts - 1) % kStarts] : 0; }
    void startTurn(std::int64_t ts) { starts[nStarts++ % kStarts] = ts; }
    void add(std::string_view id, std::int64_t start) {
        if (id.empty() || id.size() > sizeof(Entry::id)) return;
        Entry &e = ring[next];
        std::memcpy(e.id, id.data(), id.size());
        e.n = static_cast<std::uint8_t>(id.size());
        e.start = start;
        next = (next + 1) % kLines;
        count = std::min(count + 1, kLines);
    }
    // The start of the turn of the line `id`, newest lines first (a parent is nearly always close).
    std::optional<std::int64_t> startOf(std::string_view id) const {
        if (id.empty()) return std::nullopt;
        for (std::size_t i = 1; i <= count; ++i) {
            const Entry &e = ring[(next + kLines - i) % kLines];
            if (e.n == id.size() && std::memcmp(e.id, id.data(), id.size()) == 0) return e.start;
        }
        return std::nullopt;
    }
    // The time an event of the turn started at `start` is given: its own, unless it was
    // written after a later turn began, then just before the turn that followed its own.
    std::int64_t placed(std::int64_t ts, std::int64_t start) const {
        if (!nStarts || start >= latest() || ts < latest()) return ts;
        std::int64_t following = latest();
        for (std::size_t i = 0; i < std::min(nStarts, kStarts); ++i) {
            const std::int64_t t = starts[(nStarts - 1 - i) % kStarts];
            if (t <= start) break;
            following = t;
        }
        return std::max(start, std::min(ts, following - 1));
    }
    std::string toText() const {
        nlohmann::json lines = nlohmann::json::array(), turnStarts = nlohmann::json::array();
        for (std::size_t i = std::min(count, kKept); i >= 1; --i) {
            const Entry &e = ring[(next + kLines - i) % kLines];
            lines.push_back({std::string(e.id, e.n), e.start});
        }
        for (std::size_t i = nStarts > kStarts ? nStarts - kStarts : 0; i < nStarts; ++i)
            turnStarts.push_back(starts[i % kStarts]);
        return nlohmann::json{{"lines", lines}, {"starts", turnStarts}}.dump(-1, ' ', false,
                                                                            nlohmann::json::error_handler_t::replace);
    }
    static Chain fromText(const std::string &text) {
        Chain c;
        if (text.empty()) return c;
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object()) return c;
        try {
            for (const auto &t : j.value("starts", nlohmann::json::array()))
                if (t.is_number_integer()) c.startTurn(t.get<std::int64_t>());
            for (const auto &l : j.value("lines", nlohmann::json::array()))
                if (l.is_array() && l.size() == 2 && l[0].is_string() && l[1].is_number_integer())
                    c.add(l[0].get<std::string>(), l[1].get<std::int64_t>());
        } catch (const nlohmann::json::exception &) {
            return Chain{};
        }
        return c;
    }
};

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
    Chain chain = Chain::fromText(state.state);
    ReadOutcome outcome;
    std::int64_t corruptBefore = stats.corrupt;
    try {
        outcome = LineReader::read(
            path, state,
            [&](const Line &line) { handleLine(store, line, path, stem, sessions, titles, chain, stats, false); },
            [&] { chain = Chain{}; },
            [&](const Line &line) { return handleLine(store, line, path, stem, sessions, titles, chain, stats, true); },
            unreadReported_.count(path) != 0);
    } catch (const std::system_error &e) {
        if (e.code() == std::errc::no_such_file_or_directory) return;  // removed while listing
        stats.errors.push_back(path + ": " + e.code().message());
        return;
    }
    if (outcome.unread) {
        if (unreadReported_.insert(path).second) ++stats.unread;  // once per file, not every collect
    } else {
        unreadReported_.erase(path);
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
    state.state = chain.toText();
    store.putFile(state);
}

bool ClaudeReader::handleLine(Store &store, const Line &line, const std::string &path, const std::string &fileSession,
                              std::map<std::string, SessionRow> &sessions,
                              std::map<std::string, std::string> &titles, Chain &chain, ReadStats &stats,
                              bool tail) {
    // Normally one record; more when a writer left out a line feed before appending.
    if (line.size == 0) return true;
    Line rest = line;
    for (;;) {
        const char *next = nullptr;
        if (!handleRecord(store, rest, path, fileSession, sessions, titles, chain, next)) {
            // An unterminated last line that is not (yet) a whole record is left for later.
            if (!tail) ++stats.corrupt;
            return false;
        }
        if (!next) return true;
        const auto used = static_cast<std::size_t>(next - rest.data);
        rest = Line{next, rest.size - used, rest.capacity - used};
    }
}

bool ClaudeReader::handleRecord(Store &store, const Line &line, const std::string &path,
                                const std::string &fileSession, std::map<std::string, SessionRow> &sessions,
                                std::map<std::string, std::string> &titles, Chain &chain, const char *&next) {
    Parsed p;
    try {
        od::document doc = parser_.iterate(simdjson::padded_string_view(line.data, line.size, line.capacity));
        od::object obj = doc.get_object();
        for (auto f : obj) {
            std::string_view k = f.unescaped_key();
            if (k == "type") p.type = scan::text(f.value());
            else if (k == "uuid") p.uuid = scan::text(f.value());
            else if (k == "parentUuid") p.parentUuid = scan::text(f.value());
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
            } else if (k == "origin") {
                od::object o;
                if (f.value().get_object().get(o) == simdjson::SUCCESS)
                    for (auto g : o)
                        if (std::string_view(g.unescaped_key()) == "kind" && scan::text(g.value()) == "task-notification")
                            p.notification = true;
            } else if (k == "planContent") {
                p.plan = true;
            }
        }
        // Past the record's end: nothing, or where another record begins.
        const char *at = nullptr;
        if (doc.current_location().get(at) == simdjson::SUCCESS) {
            if (at <= line.data || at >= line.data + line.size) return false;
            next = at;
        }
    } catch (const simdjson::simdjson_error &) {
        return false;
    }
    // A queued command enters the conversation as a prompt, though not on a user line.
    const bool queued = p.type == "attachment" && p.attachment == "queued_command";
    const bool user = p.type == "user" || queued, assistant = p.type == "assistant";
    const bool titled = p.type == "ai-title" || p.type == "custom-title";
    // Claude Code marks a turn's end with these (stop_reason stays null on 2.0.64 to 2.1.41).
    const bool ends = p.type == "system" && (p.subtype == "turn_duration" || p.subtype == "stop_hook_summary");
    const std::string uuid(p.uuid);
    const char *startKind = nullptr;  // the event that starts a turn, if this line is one
    if (user && !p.interrupted && !p.notification && p.results.empty() && !uuid.empty()) {
        if (p.hasText && !p.meta) startKind = p.sidechain && p.warmup ? "warmup" : "prompt";
        else if (p.commandEnvelope && !p.hasText) startKind = "command";
    }
    if (!user && !assistant && !titled && !ends) {  // unknown and bookkeeping types are skipped
        chain.add(p.uuid, chain.startOf(p.parentUuid).value_or(chain.latest()));
        return true;
    }

    std::string session, parent;
    std::string sid = p.sessionId.empty() ? fileSession : std::string(p.sessionId);
    // A plan accepted with "clear context" begins a new transcript, but its prompt still
    // names the session before: it starts the new one.
    if (startKind && p.plan && !p.sidechain && fileSession.rfind("agent-", 0) != 0) sid = fileSession;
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
        return true;
    }
    auto ts = parseTimestamp(p.timestamp);
    if (!ts) return false;
    std::int64_t turn;
    if (startKind) {
        chain.startTurn(*ts);
        turn = *ts;
    } else {
        turn = chain.startOf(p.parentUuid).value_or(chain.latest());
    }
    chain.add(p.uuid, turn);
    const std::int64_t placed = chain.placed(*ts, turn);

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

    auto add = [&](const char *kind, std::string key, std::int64_t at, std::int64_t flag, std::string detail) {
        store.queueEvent(EventRow{"claude", kind, std::move(key), session, at, flag, std::move(detail)});
    };
    if (ends) {
        add("end", uuid.empty() ? session + "@" + std::string(p.timestamp) : uuid, placed, 0, "");
        return true;
    }
    if (user) {
        for (auto &r : p.results) add("tool_result", r.id, placed, r.flag, "");
        if (p.interrupted && !uuid.empty()) add("interrupt", uuid, placed, 0, "");
        else if (startKind) add(startKind, uuid, *ts, 0, std::string(startKind) == "command" ? p.command : "");
        return true;
    }
    // assistant
    for (auto &u : p.uses) add("tool_use", u.id, *ts, 0, u.name.substr(0, 80));
    if (p.apiError && !uuid.empty())
        add("fail", uuid, placed, 0, cleanReason(p.errorText.empty() ? "API error" : p.errorText));
    // Claude's own lines without tokens ("No response requested." after /exit) are no work.
    const bool empty = p.input == 0 && p.output == 0 && p.cacheWrite == 0 && p.cacheRead == 0;
    if (!p.msgId.empty() && p.hasUsage && !(empty && p.model == "<synthetic>")) {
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
    return true;
}

}  // namespace tarsel::core
