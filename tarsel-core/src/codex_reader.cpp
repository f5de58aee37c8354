/*
 * Reads Codex rollout files, plain or compressed, found under sessions and archived_sessions of
 * each home, resuming each file where the last read stopped. A Carry holds what one read hands to
 * the next (session, parent, model, open turn, last cumulative token total) and is saved as JSON
 * in the file's FileState. Each line is parsed into records: cumulative token_count totals become
 * per-response token rows, and turn, tool and error items become queued events. Forked and
 * subagent files first replay the parent's history, marked as baseline and not counted until the
 * child's own first turn. After a read the queued rows are flushed, the session row is upserted
 * and the file state is stored.
 */
#include "codex_reader.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "json_scan.hpp"

namespace tarsel::core {

namespace fs = std::filesystem;
namespace od = simdjson::ondemand;

CodexReader::CodexReader(std::vector<std::string> homes, std::string machine)
    : homes_(std::move(homes)), machine_(std::move(machine)) {}

// Uses the homes pathList finds in codexHome when it yields any, else only ~/.codex.
std::vector<std::string> CodexReader::defaultHomes(const std::string &home, const char *codexHome) {
    std::vector<std::string> out = pathList(codexHome);
    if (!out.empty()) return out;
    return {home + "/.codex"};
}

bool CodexReader::installed() const { return anyDirectory(homes_); }

ReadStats CodexReader::collect(Store &store, std::int64_t sinceMs, const std::atomic<bool> *stop) {
    // Date directories are the local creation day and sessions run past midnight,
    // so files are chosen by modification time, not by directory.
    std::vector<std::string> dirs;
    for (const auto &h : homes_)
        for (const char *sub : {"/sessions", "/archived_sessions"}) dirs.push_back(h + sub);
    return readLogDirs(
        dirs, sinceMs, stop, [&](const std::string &path, ReadStats &stats) { readFile(store, path, stats); }, true);
}

namespace {

// Cumulative counters as a token_count line reports them; the defaulted equality detects a total
// that is emitted again unchanged.
struct Usage {
    std::int64_t input = 0, cached = 0, output = 0, reasoning = 0, total = 0;
    bool operator==(const Usage &) const = default;
};

// What a rollout file carries from one read to the next.
struct Carry {
    std::string session, parent, cwd, model;
    std::int64_t metaAt = 0;   // the child's own session_meta time
    int metas = 0;             // session_meta lines seen
    bool forked = false;
    bool baseline = false;     // still replaying the parent's history
    bool turnOpen = false;
    bool taskEvents = false;   // the rollout marks its turns (task_started...); 0.77.0 did not
    std::string turn;          // key of the open turn
    Usage last;
    // After a total that went back or jumped beyond reason: the last trusted total before
    // it, which the next total may still continue (the odd one was then a damaged line).
    bool rebased = false;
    Usage before;

    // Usages are saved as five-element arrays in the order input, cached, output, reasoning,
    // total; usageFrom reads back the same order.
    nlohmann::json toJson() const {
        return {{"session", session}, {"parent", parent},   {"cwd", cwd},       {"model", model},
                {"metaAt", metaAt},   {"metas", metas},     {"forked", forked}, {"baseline", baseline},
                {"turnOpen", turnOpen}, {"taskEvents", taskEvents}, {"turn", turn},
                {"last", {last.input, last.cached, last.output, last.reasoning, last.total}},
                {"rebased", rebased},
                {"before", {before.input, before.cached, before.output, before.reasoning, before.total}}};
    }
    // A missing key, a non-array, a wrong length or a non-integer element all give zeros rather
    // than a partial Usage.
    static Usage usageFrom(const nlohmann::json &j, const char *key) {
        auto l = j.find(key);
        if (l == j.end() || !l->is_array() || l->size() != 5) return {};
        try {
            return {(*l)[0].get<std::int64_t>(), (*l)[1].get<std::int64_t>(), (*l)[2].get<std::int64_t>(),
                    (*l)[3].get<std::int64_t>(), (*l)[4].get<std::int64_t>()};
        } catch (const nlohmann::json::exception &) {
            return {};
        }
    }
    // Empty or unparsable text gives a fresh Carry, as on a file's first read; absent keys keep
    // their defaults.
    static Carry fromText(const std::string &text) {
        Carry c;
        if (text.empty()) return c;
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object()) return c;
        c.session = j.value("session", "");
        c.parent = j.value("parent", "");
        c.cwd = j.value("cwd", "");
        c.model = j.value("model", "");
        c.metaAt = j.value("metaAt", std::int64_t{0});
        c.metas = j.value("metas", 0);
        c.forked = j.value("forked", false);
        c.baseline = j.value("baseline", false);
        c.turnOpen = j.value("turnOpen", false);
        c.taskEvents = j.value("taskEvents", false);
        c.turn = j.value("turn", "");
        c.last = usageFrom(j, "last");
        c.rebased = j.value("rebased", false);
        c.before = usageFrom(j, "before");
        return c;
    }
};

// Keys it does not know are ignored, and counters missing from the object stay zero.
Usage readUsage(od::object o) {
    Usage u;
    for (auto f : o) {
        std::string_view k = f.unescaped_key();
        if (k == "input_tokens") u.input = scan::count(f.value());
        else if (k == "cached_input_tokens") u.cached = scan::count(f.value());
        else if (k == "output_tokens") u.output = scan::count(f.value());
        else if (k == "reasoning_output_tokens") u.reasoning = scan::count(f.value());
        else if (k == "total_tokens") u.total = scan::count(f.value());
    }
    return u;
}

// Never negative: floorDiff(5, 8) is 0, so a counter that fell adds nothing.
std::int64_t floorDiff(std::int64_t a, std::int64_t b) { return a > b ? a - b : 0; }

// More than any one response could use (context windows hold a few million tokens).
constexpr std::int64_t kMaxStep = 1'000'000'000;

// Whether `total` can follow `base`: it never falls and grows by no more than a response.
bool follows(const Usage &total, const Usage &base) {
    // Cached and reasoning are not checked. With base input 1000 and output 200, a total of 1500
    // and 300 is a step of 600 and follows; an input of 900 does not.
    if (total.input < base.input || total.output < base.output || total.total < base.total) return false;
    return (total.input - base.input) + (total.output - base.output) <= kMaxStep;
}

// The uuid at the end of "rollout-2025-01-01T10-00-00-<uuid>.jsonl" (or ".jsonl.zst").
std::string sessionFromName(const std::string &path) {
    std::string stem = fs::path(path).stem().string();
    // stem() drops only the last extension, so a compressed name needs a second stem to lose the
    // inner one as well.
    if (path.ends_with(kCompressedSuffix)) stem = fs::path(stem).stem().string();
    // The last 36 characters are the length of a uuid; a shorter stem is used whole.
    return stem.size() >= 36 ? stem.substr(stem.size() - 36) : stem;
}

}  // namespace

void CodexReader::readFile(Store &store, const std::string &path, ReadStats &stats) {
    const scan::ReleaseParser release{parser_};  // after this file, whatever happens
    FileState state;
    if (auto previous = store.file(path)) state = *previous;
    // True when the store already had a row for this path, i.e. an earlier read.
    const bool known = !state.path.empty();
    state.path = path;
    state.source = "codex";
    Carry c = Carry::fromText(state.state);
    SessionRow row;
    // Lets this file's share of the shared corrupt counter be added to its own state afterwards.
    std::int64_t corruptBefore = stats.corrupt;

    // One record; false when it cannot be read.
    auto readRecord = [&](od::object obj) -> bool {
        std::string_view type, timestamp, ptype;
        std::optional<std::int64_t> ts;
        {
            type = scan::text(obj["type"]);
            timestamp = scan::text(obj["timestamp"]);
            ts = parseTimestamp(timestamp);
            if (!ts) return false;
            // Replayed parent records do not stretch the child session's first or last time.
            if (!c.baseline) {
                if (row.firstAt == 0 || *ts < row.firstAt) row.firstAt = *ts;
                if (*ts > row.lastAt) row.lastAt = *ts;
            }
            od::object payload;
            // A record without an object payload still counts as read and still moves the
            // session's times.
            if (obj["payload"].get_object().get(payload) != simdjson::SUCCESS) return true;
            // Falls back to the file name's uuid when no session_meta has been seen yet.
            auto add = [&](const char *kind, std::string key, std::int64_t flag, std::string detail) {
                if (c.session.empty()) c.session = sessionFromName(path);
                store.queueEvent(EventRow{"codex", kind, std::move(key), c.session, *ts, flag, std::move(detail)});
            };
            if (type == "session_meta") {
                std::string_view id, cwd, forkedFrom, parentThread, metaTime;
                for (auto f : payload) {
                    std::string_view k = f.unescaped_key();
                    if (k == "id") id = scan::text(f.value());
                    else if (k == "cwd") cwd = scan::text(f.value());
                    else if (k == "forked_from_id") forkedFrom = scan::text(f.value());
                    else if (k == "parent_thread_id") parentThread = scan::text(f.value());
                    else if (k == "timestamp") metaTime = scan::text(f.value());
                }
                ++c.metas;
                // The first session_meta is the file's own; only it sets the session, cwd and
                // creation time.
                if (c.metas == 1) {
                    c.session = id.empty() ? sessionFromName(path) : std::string(id);
                    c.cwd = std::string(cwd);
                    // Uses the payload's own timestamp when it parses, else the line's time.
                    c.metaAt = parseTimestamp(metaTime).value_or(*ts);
                    if (!forkedFrom.empty() || !parentThread.empty()) {
                        c.forked = c.baseline = true;
                        c.parent = std::string(!forkedFrom.empty() ? forkedFrom : parentThread);
                    }
                } else {
                    // The parent's meta follows the child's in forked and subagent files.
                    c.forked = c.baseline = true;
                    if (c.parent.empty() && !id.empty()) c.parent = std::string(id);
                }
                return true;
            }
            if (type == "turn_context") {
                for (auto f : payload) {
                    std::string_view k = f.unescaped_key();
                    if (k == "model") {
                        auto m = scan::text(f.value());
                        // The model name is cut to 120 characters.
                        if (!m.empty()) c.model = std::string(m.substr(0, 120));
                    }
                }
                return true;
            }
            // Other record types are valid but carry nothing counted.
            if (type != "event_msg" && type != "response_item") return true;
            std::string_view callId, name, turnId, reason, message, output, itemId;
            std::int64_t exitCode = 0;
            bool hasInfo = false;
            Usage total;
            // One pass over the payload collects every field, since an on-demand object is read
            // forward.
            for (auto f : payload) {
                std::string_view k = f.unescaped_key();
                if (k == "type") ptype = scan::text(f.value());
                else if (k == "call_id") callId = scan::text(f.value());
                else if (k == "name") name = scan::text(f.value());
                else if (k == "turn_id") turnId = scan::text(f.value());
                else if (k == "reason") reason = scan::text(f.value());
                else if (k == "message") message = scan::rawPrefix(f.value(), 100);
                else if (k == "output") output = scan::rawPrefix(f.value(), 32);
                else if (k == "id") itemId = scan::text(f.value());
                else if (k == "exit_code") {
                    std::int64_t x = 0;
                    if (f.value().get_int64().get(x) == simdjson::SUCCESS) exitCode = x;
                } else if (k == "info") {
                    od::object info;
                    if (f.value().get_object().get(info) != simdjson::SUCCESS) continue;
                    for (auto g : info) {
                        std::string_view ik = g.unescaped_key();
                        if (ik == "total_token_usage") {
                            od::object t;
                            if (g.value().get_object().get(t) == simdjson::SUCCESS) {
                                total = readUsage(t);
                                hasInfo = true;
                            }
                        } else if (ik == "model" && c.model.empty()) {
                            auto m = scan::text(g.value());
                            if (!m.empty()) c.model = std::string(m.substr(0, 120));
                        }
                    }
                }
            }
            const bool turnStart = ptype == "task_started" || ptype == "turn_started";
            if (turnStart || ptype == "task_complete" || ptype == "turn_complete") c.taskEvents = true;
            // The child's own history begins with its first turn after its creation.
            if (c.baseline && (turnStart || ptype == "user_message") && *ts >= c.metaAt) c.baseline = false;

            if (ptype == "token_count") {
                if (!hasInfo || total == c.last) return true;  // rate-limit only, or re-emitted
                if (total.input + total.output == 0) return true;  // empty: a damaged line
                // A total that goes back or jumps beyond reason is not counted but becomes the
                // base of the next (rejecting every later total would lose the rest of the
                // rollout). The next may continue the base before it: the odd one was damaged.
                const Usage *from = nullptr;
                // Example: last input is 1000 and a damaged line shows 50, so before=1000,
                // last=50. A next total of 1200 follows before and counts 200; a next of 80
                // instead follows last and counts 30.
                if (c.rebased && follows(total, c.before)) from = &c.before;
                else if (follows(total, c.last)) from = &c.last;
                if (!from) {
                    // Only the first odd total saves the trusted one, so a run of odd totals still
                    // keeps the last good base.
                    if (!c.rebased) c.before = c.last;
                    c.rebased = true;
                    c.last = total;
                    return true;
                }
                Usage d{floorDiff(total.input, from->input), floorDiff(total.cached, from->cached),
                        floorDiff(total.output, from->output), floorDiff(total.reasoning, from->reasoning),
                        floorDiff(total.total, from->total)};
                c.last = total;
                c.rebased = false;
                // Baseline totals still move last, so the child's first counted delta starts from
                // the parent's final total.
                if (c.baseline) return true;
                if (d.input + d.output == 0) return true;
                TokenRow t;
                t.source = "codex";
                // The whole cumulative total, such as "1500/400/300/100/1800", is the key.
                t.key = std::to_string(total.input) + "/" + std::to_string(total.cached) + "/" +
                        std::to_string(total.output) + "/" + std::to_string(total.reasoning) + "/" +
                        std::to_string(total.total);
                if (c.session.empty()) c.session = sessionFromName(path);
                t.session = c.session;
                t.ts = *ts;
                // Rows with no model seen yet are priced as "gpt-5".
                t.model = c.model.empty() ? "gpt-5" : c.model;
                // Cached is clamped to the input: a delta input of 500 with 400 cached stores
                // input 100 and cacheRead 400.
                const std::int64_t cached = std::min(d.cached, d.input);
                t.input = d.input - cached;  // Codex input includes the cached part
                t.cacheRead = cached;
                t.output = d.output;         // and output includes reasoning
                t.reasoning = std::min(d.reasoning, d.output);
                // Stored once per cumulative total, whichever file shows it first.
                store.queueTokens(std::move(t));
                return true;
            }
            if (c.baseline) return true;
            const std::string sessionKey = c.session.empty() ? sessionFromName(path) : c.session;
            // Without a turn_id the turn is keyed by session and line time, e.g.
            // "<session>@<timestamp>".
            const std::string turnKey = !turnId.empty() ? std::string(turnId) : sessionKey + "@" + std::string(timestamp);
            // Without turn events (0.77.0), each message the person sends is a turn of its own.
            if (turnStart || (ptype == "user_message" && (!c.turnOpen || !c.taskEvents))) {
                add("prompt", turnKey, 0, "");
                c.turnOpen = true;
                c.turn = turnKey;
            } else if (ptype == "task_complete" || ptype == "turn_complete") {
                // Without a turn_id the end reuses the open turn's key plus "#end", so it does not
                // collide with that turn's prompt key.
                add("end", !turnId.empty() ? turnKey : (c.turn.empty() ? turnKey : c.turn + "#end"), 0, "");
                c.turnOpen = false;
            } else if (ptype == "turn_aborted") {
                add("interrupt", !turnId.empty() ? turnKey : (c.turn.empty() ? turnKey : c.turn + "#abort"), 0,
                    std::string(reason.substr(0, 40)));
                c.turnOpen = false;
            } else if (ptype == "function_call" || ptype == "custom_tool_call" || ptype == "local_shell_call") {
                // A call without call_id gets a key of session and line time, so a later output
                // cannot match it.
                add("tool_use", callId.empty() ? sessionKey + "@" + std::string(timestamp) : std::string(callId), 0,
                    std::string(name.substr(0, 80)));
            } else if (ptype == "function_call_output" || ptype == "custom_tool_call_output") {
                // Without a call id there is no call to pair the result with, so the output is
                // dropped.
                if (callId.empty()) return true;
                add("tool_result", std::string(callId), 0, "");
                // Older rollouts have no exec_command_end: the output's first line says how it ended.
                constexpr std::string_view exit = "Exit code: ";
                // Only the first digit is checked: "Exit code: 1" adds a tool_error and "Exit
                // code: 0" does not.
                if (scan::startsWith(output, exit) && output.size() > exit.size() && output[exit.size()] != '0')
                    add("tool_error", std::string(callId), 1, "");
            } else if (ptype == "web_search_call") {
                // It carries its own result: a call that is never waited on.
                const std::string key = !itemId.empty() ? std::string(itemId)
                                        : !callId.empty() ? std::string(callId)
                                                          : sessionKey + "@" + std::string(timestamp) + "#search";
                add("tool_use", key, 0, "web_search");
                add("tool_result", key, 0, "");
            } else if (ptype == "exec_command_end") {
                if (!callId.empty() && exitCode != 0) add("tool_error", std::string(callId), 1, "");
            } else if (ptype == "error") {
                // The key is session and time, so a repeated copy of the same line stores once;
                // the detail is at most a 100-character prefix of the message.
                add("fail", sessionKey + "@" + std::string(timestamp), 0,
                    message.empty() ? std::string("error") : std::string(message));
            }
        }
        return true;
    };
    // Normally one record; more when a writer left out a line feed before appending. An
    // unterminated last line (`tail`) that is not a whole record is left for later.
    auto handleLine = [&](const Line &line, bool tail) {
        // Empty lines are neither records nor corrupt.
        if (line.size == 0) return true;
        Line rest = line;
        for (;;) {
            const char *next = nullptr;
            bool ok = false;
            try {
                // The bytes between size and capacity serve as the padding simdjson needs past the
                // text.
                od::document doc = parser_.iterate(simdjson::padded_string_view(rest.data, rest.size, rest.capacity));
                od::object obj = doc.get_object();
                ok = readRecord(obj);
                if (ok) {
                    // The lookups may stop inside the record: pass over the rest to see what follows it.
                    obj.reset();
                    for (auto f : obj) (void)f;
                    const char *at = nullptr;
                    if (doc.current_location().get(at) == simdjson::SUCCESS) {
                        // A location strictly inside the line means another record starts there;
                        // one at or before the start marks the line as not one whole record.
                        ok = at > rest.data && at < rest.data + rest.size;
                        next = at;
                    }
                }
            } catch (const simdjson::simdjson_error &) {
                ok = false;
            }
            if (!ok) {
                // An unterminated tail may still be being written, so it is not counted as
                // corrupt.
                if (!tail) ++stats.corrupt;
                return false;
            }
            if (!next) return true;
            const auto used = static_cast<std::size_t>(next - rest.data);
            // Capacity shrinks by the same amount as size, so the padding after the line stays in
            // place.
            rest = Line{next, rest.size - used, rest.capacity - used};
        }
    };

    ReadOutcome outcome;
    try {
        auto onLine = [&](const Line &line) { handleLine(line, false); };
        // When the file is read over from the start, all carried session, turn and total state is
        // dropped with it.
        auto onRestart = [&] { c = Carry{}; };
        auto onTail = [&](const Line &line) { return handleLine(line, true); };
        outcome = path.ends_with(kCompressedSuffix)
                      ? LineReader::readCompressed(path, state, onLine, onRestart, onTail)
                      : LineReader::read(path, state, onLine, onRestart, onTail, unreadReported_.count(path) != 0);
    } catch (const std::system_error &e) {
        // A file that vanished between listing and reading is skipped without an error.
        if (e.code() == std::errc::no_such_file_or_directory) return;
        stats.errors.push_back(path + ": " + e.code().message());
        return;
    }
    if (outcome.unread) {
        if (unreadReported_.insert(path).second) ++stats.unread;  // once per file, not every collect
    } else {
        // Once the file reads through again, a later unread last line is reported afresh.
        unreadReported_.erase(path);
    }
    // Nothing new in a known file: no session or state is written, and the stored state stays as
    // it was.
    if (outcome.skipped || (outcome.bytes == 0 && !outcome.restarted && known)) return;
    stats.files += outcome.bytes > 0 ? 1 : 0;
    stats.bytes += outcome.bytes;
    stats.lines += outcome.lines;
    stats.corrupt += outcome.oversized;
    // Only the corrupt lines found during this call are added to the file's running count.
    state.corrupt += stats.corrupt - corruptBefore;
    stats.records += store.flush();
    // Invalid UTF-8 in carried strings is replaced rather than throwing during the dump.
    state.state = c.toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (c.session.empty()) c.session = sessionFromName(path);
    row.id = c.session;
    // A session row is written only when some non-baseline record had a time; a file still
    // replaying its parent writes none.
    if (row.firstAt != 0) {
        row.source = "codex";
        row.parent = c.parent;
        row.machine = machine_;
        row.cwd = c.cwd;
        row.file = path;
        store.upsertSession(row);
    }
    store.putFile(state);
}

}  // namespace tarsel::core
