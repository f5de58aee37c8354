/*
 * Pairs phone displays with the Core and serves them the newest frame. The control calls (grant,
 * list, revoke, postFrame) and the listener's calls (redeem, nextFrame) share devices_, grants_,
 * seq_ and frame_ under mutex_. changed_ wakes waiting frame requests when a frame arrives, a
 * device is revoked or the listener stops. A grant keeps only the SHA-256 of a one-time secret.
 * Redeeming a matching, unexpired grant writes a device row to the store and hands the phone a
 * bearer token, which is also kept only as its hash. The constructor loads settings and devices,
 * loads or makes the certificate, and starts the listener only for a still-trusted device; tidy
 * stops it once nothing needs it.
 */
#include "displays.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <sqlite3.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "http_server.hpp"
#include "log.hpp"
#include "records/DisplayRecords.hpp"

namespace tarsel::core {

using nlohmann::json;

namespace {

// Compact output; error_handler_t::replace turns invalid UTF-8 in any string into replacement
// characters instead of throwing from dump.
Answer jsonAnswer(int status, const json &body) {
    Answer a;
    a.status = status;
    a.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return a;
}

// Every failure body has the same shape, {"error": text}, so a display or the app reads all of
// them one way.
Answer error(int status, const std::string &text) { return jsonAnswer(status, {{"error", text}}); }

// A name the phone gave itself, as the app may show it: no control characters, at
// most 64 bytes cut on a character boundary, "Display" when nothing is left.
std::string deviceName(const std::string &given) {
    // Only bytes below 0x20 and 0x7f are dropped; bytes from 0x80 up are kept, so UTF-8 characters
    // survive.
    std::string out;
    for (unsigned char c : given)
        if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
    if (out.size() > 64) {
        // Steps back from byte 64 while it is a UTF-8 continuation byte (10xxxxxx), so a character
        // crossing the limit goes whole: a three-byte character at bytes 62–64 makes cut 62.
        std::size_t cut = 64;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    // Only spaces are trimmed at both ends; a name left empty, or made only of spaces, becomes
    // "Display".
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return "Display";
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// A port no one uses now, to keep for the listener.
int freePort() {
    // Binding port 0 lets the kernel pick a port, which getsockname reads back; the socket closes
    // before returning, so the port is only free at that moment. Returns -1 when no socket can be
    // had.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// A case-sensitive starts-with test; any other scheme or spelling gives an empty token, which
// deviceFor treats as no device.
std::string bearer(const std::string &authorization) {
    const std::string prefix = "Bearer ";
    return authorization.rfind(prefix, 0) == 0 ? authorization.substr(prefix.size()) : std::string();
}

// Added after writeAnswer, so every listener answer carries these beside its Cache-Control.
void answer(httplib::Response &res, const Answer &a) {
    writeAnswer(res, a);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
}

}  // namespace

std::string lanAddress() {
    ifaddrs *list = nullptr;
    std::string out = "127.0.0.1";
    // When the interface list cannot be read, loopback is the answer.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char ip[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, ip, sizeof ip);
        out = ip;
        break;
    }
    ::freeifaddrs(list);
    return out;
}

// READWRITE without CREATE, so the store must already exist. NOMUTEX leaves the connection
// unserialized by SQLite, so dbMutex_ guards the request-time writes. sqlite3_db_readonly catches
// a file that opened but cannot be written.
Displays::Displays(DisplayOptions options) : options_(std::move(options)) {
    if (sqlite3_open_v2(options_.storePath.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_db_readonly(db_, "main") != 0) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("the store cannot keep paired displays (it cannot be written)");
    }
    // Waits up to 5 s for another writer instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
    try {
        // Made once from 16 random bytes (32 hex characters) and kept, so it stays the same across
        // runs.
        coreId_ = setting("display.coreId");
        if (coreId_.empty()) {
            coreId_ = hex(randomBytes(16));
            putSetting("display.coreId", coreId_);
        }
        const std::string kept = setting("display.port");
        int keptPort = 0;
        // Leaves keptPort at 0 when the setting is empty or not a number.
        std::from_chars(kept.data(), kept.data() + kept.size(), keptPort);
        // The option wins, then the kept port, then a free one. With option 0 and "48211" kept,
        // the port is 48211. With nothing kept, freePort's choice is written below, so the next
        // run reuses it.
        port_ = options_.port > 0 ? options_.port : keptPort > 0 ? keptPort : freePort();
        if (port_ <= 0) throw std::runtime_error("no port is free for the display listener");
        if (port_ != keptPort) putSetting("display.port", std::to_string(port_));

        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT device_id, name, token_hash, paired_at, expires_at, revoked_at FROM displays",
                               -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("the paired displays cannot be read: ") + sqlite3_errmsg(db_));
        // The columns are read as blobs with their byte count because token_hash is bound as a
        // blob; a NULL column gives an empty string.
        while (sqlite3_step(st) == SQLITE_ROW) {
            auto text = [&](int i) {
                const auto *p = static_cast<const char *>(sqlite3_column_blob(st, i));
                return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string();
            };
            Device d;
            d.name = text(1);
            d.tokenHash = text(2);
            d.pairedAt = sqlite3_column_int64(st, 3);
            d.expiresAt = sqlite3_column_int64(st, 4);
            // A NULL revoked_at means not revoked; sqlite3_column_int64 would read it as 0.
            if (sqlite3_column_type(st, 5) != SQLITE_NULL) d.revokedAt = sqlite3_column_int64(st, 5);
            // open and seenAt stay 0, so a loaded device counts as connected only after it polls.
            devices_[text(0)] = std::move(d);
        }
        sqlite3_finalize(st);
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
    std::string why;
    // Key and certificate sit beside the store; a new certificate names the LAN address and
    // loopback.
    cert_ = DisplayCertificate::loadOrCreate(options_.storePath + ".display-key.pem",
                                             options_.storePath + ".display-cert.pem", {lanAddress(), "127.0.0.1"}, why);
    if (!cert_) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error(why);
    }
    // A new control token each run, so a token from an earlier run no longer passes authorized().
    controlToken_ = base64(randomBytes(32), true);
    const std::int64_t now = options_.now();
    // The listener starts only for a trusted device. A failure to listen is logged, not thrown;
    // grant() tries again later.
    for (const auto &[id, d] : devices_)
        if (trusted(d, now)) {
            if (!startListener()) diag("the display listener cannot listen on port " + std::to_string(port_));
            break;
        }
}

Displays::~Displays() {
    // The listener goes first, so no handler is still using db_ when it closes.
    stopListener();
    sqlite3_close(db_);
}

void Displays::exec(const std::string &sql) {
    char *err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string why = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw std::runtime_error("the store refused the displays' change: " + why);
    }
}

// A missing key and an empty value both give an empty string.
std::string Displays::setting(const std::string &key) {
    sqlite3_stmt *st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM settings WHERE key=?", -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("the store's settings cannot be read: ") + sqlite3_errmsg(db_));
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
}

void Displays::putSetting(const std::string &key, const std::string &value) {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("the store refused a setting: ") + sqlite3_errmsg(db_));
}

// caPin is the certificate pin in standard base64; grant() rewrites it for its URI.
json Displays::record(const std::string &controlUrl) const {
    return {{"protocol", kProtocol},      {"landscape", options_.landscapeVersion}, {"coreId", coreId_},
            {"caPin", cert_->pin()},      {"port", port_},                          {"controlUrl", controlUrl},
            {"controlToken", controlToken_}};
}

bool Displays::authorized(const std::string &authorization) const {
    // The whole header must equal "Bearer " plus the token, so extra spaces or another scheme
    // fail.
    return sameSecret(authorization, "Bearer " + controlToken_);
}

Displays::Device *Displays::deviceFor(const std::string &authorization) {
    const std::string token = bearer(authorization);
    if (token.empty()) return nullptr;
    // Only hashes are kept, so the presented token is hashed and compared with each device's hash;
    // the last match wins.
    const std::string hash = sha256(token);
    Device *found = nullptr;
    // Every device is compared, so the time taken says nothing of which one matched.
    for (auto &[id, d] : devices_)
        if (sameSecret(hash, d.tokenHash)) found = &d;
    return found;
}

std::size_t Displays::connected(std::int64_t now) const {
    std::size_t n = 0;
    for (const auto &[id, d] : devices_)
        if (trusted(d, now) && (d.open > 0 || now - d.seenAt <= kConnectedMs)) ++n;
    return n;
}

bool Displays::listening() const {
    std::lock_guard lock(listenerMutex_);
    return listener_ && listener_->is_running();
}

Answer Displays::grant() {
    // The secret is 32 random bytes in base64url. Only its hash is kept; it expires 120 s from
    // now.
    const std::string secret = base64(randomBytes(32), true), hash = sha256(secret);
    GrantResponse g;
    g.payload.expires = options_.now() + kGrantMs;
    // Open before the listener starts, so a tidy() in between keeps it running.
    {
        std::lock_guard lock(mutex_);
        grants_[hash] = g.payload.expires;
    }
    if (!startListener()) {
        std::lock_guard lock(mutex_);
        grants_.erase(hash);
        return error(503, "the display listener cannot listen on port " + std::to_string(port_) +
                              "; free it, or start the Core with --display-port");
    }
    std::string pin = cert_->pin();
    // The pin goes into the URI fragment in the URL alphabet without padding; unbase64 accepts
    // either form.
    for (char &c : pin) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!pin.empty() && pin.back() == '=') pin.pop_back();
    g.uri = "https://" + lanAddress() + ":" + std::to_string(port_) + "/#grant=" + secret + "&pin=" + pin;
    return jsonAnswer(201, g);
}

Answer Displays::list() {
    // tidy runs before mutex_ is taken, because it locks mutex_ itself and may stop the listener.
    tidy();
    DisplaysResponse r;
    std::lock_guard lock(mutex_);
    const std::int64_t now = options_.now();
    for (const auto &[id, d] : devices_)
        r.displays.push_back({id, d.name, d.pairedAt, d.expiresAt, d.revokedAt,
                              trusted(d, now) && (d.open > 0 || now - d.seenAt <= kConnectedMs)});
    // The map iterates by id, so stable_sort keeps displays paired at the same time in id order.
    std::stable_sort(r.displays.begin(), r.displays.end(),
                     [](const auto &a, const auto &b) { return a.pairedAt < b.pairedAt; });
    return jsonAnswer(200, r);
}

Answer Displays::revoke(const std::string &deviceId) {
    std::int64_t at = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(deviceId);
        if (it == devices_.end()) return error(404, "no display is paired under this id");
        // Revoking twice answers 200 and leaves the store alone.
        if (it->second.revokedAt) return jsonAnswer(200, json::object());
        // Revoked in memory first: its open requests end now, whatever the store says.
        at = options_.now();
        it->second.revokedAt = at;
    }
    // Wakes the device's waiting frame requests, whose wait condition checks trust.
    changed_.notify_all();
    std::string why;
    {
        std::lock_guard lock(dbMutex_);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_, "UPDATE displays SET revoked_at=? WHERE device_id=?", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, at);
        sqlite3_bind_text(st, 2, deviceId.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) why = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
    }
    // Stops the listener if this was the last trusted display and no grant is open.
    tidy();
    if (!why.empty()) return error(503, "the display is revoked until the Core ends, but the store refused it: " + why);
    return jsonAnswer(200, json::object());
}

Answer Displays::postFrame(const std::string &body) {
    // Parsing without exceptions marks bad JSON as discarded. get<DisplayFrame> may still throw on
    // a wrong shape; both cases become 400.
    const json j = json::parse(body, nullptr, false);
    DisplayFrame f;
    try {
        if (j.is_discarded()) throw std::runtime_error("it is not JSON");
        f = j.get<DisplayFrame>();
    } catch (const std::exception &e) {
        return error(400, std::string("the frame cannot be read: ") + e.what());
    }
    const auto residual = unbase64(f.residual);
    // At least 14 bytes, with "TSLR" as the first four.
    if (!residual || residual->size() < 14 || residual->compare(0, 4, "TSLR") != 0)
        return error(400, "the residual is not the engine's residual projection (base64 of bytes starting with TSLR)");
    FrameAccepted accepted;
    {
        std::lock_guard lock(mutex_);
        // Each frame gets the next seq. The served text is built once with seq inside, so every
        // poll sends the same bytes.
        accepted.seq = static_cast<std::int64_t>(++seq_);
        json served = f;
        served["seq"] = accepted.seq;
        frame_ = served.dump(-1, ' ', false, json::error_handler_t::replace);
        accepted.connected = static_cast<std::int64_t>(connected(options_.now()));
    }
    changed_.notify_all();
    return jsonAnswer(202, accepted);
}

Answer Displays::redeem(const std::string &body) {
    const json j = json::parse(body, nullptr, false);
    // name is optional but must be a string when present.
    if (!j.is_object() || !j.contains("grant") || !j["grant"].is_string() || (j.contains("name") && !j["name"].is_string()))
        return error(400, "a redeem carries the grant and the display's name");
    const std::string hash = sha256(j["grant"].get<std::string>());
    const std::int64_t now = options_.now();
    bool valid = false;
    {
        std::lock_guard lock(mutex_);
        auto match = grants_.end();
        // Every grant is compared, as in deviceFor; erasing the match makes a grant single-use
        // even when it had expired.
        for (auto it = grants_.begin(); it != grants_.end(); ++it)
            if (sameSecret(hash, it->first)) match = it;
        if (match != grants_.end()) {
            valid = match->second > now;
            grants_.erase(match);  // once, whatever came of it
        }
    }
    if (!valid) return error(401, "this code has expired or was already used; show a new one on the computer");
    // The id is 12 random bytes in hex (24 characters). The token is 32 bytes in base64url and is
    // returned only in this answer.
    const std::string id = hex(randomBytes(12));
    const std::string token = base64(randomBytes(32), true);
    Device d;
    d.name = deviceName(j.value("name", ""));
    d.tokenHash = sha256(token);
    d.pairedAt = now;
    d.expiresAt = now + kTrustMs;
    d.seenAt = now;
    {
        std::lock_guard lock(dbMutex_);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db_,
                           "INSERT INTO displays(device_id, name, token_hash, paired_at, expires_at) VALUES(?,?,?,?,?)",
                           -1, &st, nullptr);
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, d.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 3, d.tokenHash.data(), static_cast<int>(d.tokenHash.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 4, d.pairedAt);
        sqlite3_bind_int64(st, 5, d.expiresAt);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        // The grant is already spent here, so the phone needs a new code.
        if (rc != SQLITE_DONE) return error(503, "the Core could not keep this display; try again with a new code");
    }
    // Copied before d is moved into the map.
    const std::int64_t expiresAt = d.expiresAt;
    {
        std::lock_guard lock(mutex_);
        devices_[id] = std::move(d);
    }
    return jsonAnswer(201, {{"deviceId", id}, {"token", token}, {"expiresAt", expiresAt}});
}

Answer Displays::nextFrame(const std::string &authorization, const std::string &after) {
    std::uint64_t have = 0;
    if (!after.empty()) {
        // The whole of after must be an unsigned number; "7x" or "-1" is refused.
        auto r = std::from_chars(after.data(), after.data() + after.size(), have);
        if (r.ec != std::errc() || r.ptr != after.data() + after.size())
            return error(400, "after is the number of the frame the display has");
    }
    std::unique_lock lock(mutex_);
    Device *d = deviceFor(authorization);
    if (!d || !trusted(*d, options_.now())) return error(401, "this display is not paired");
    // Counted as open while it waits, so connected() sees it.
    ++d->open;
    // Any frame other than the one the display has is newer (a restarted Core counts from 1 again).
    changed_.wait_for(lock, options_.pollWait,
                      [&] { return stopping_ || !trusted(*d, options_.now()) || (seq_ > 0 && seq_ != have); });
    --d->open;
    d->seenAt = options_.now();
    // Trust is checked again because the device may have been revoked or expired during the wait.
    if (!trusted(*d, d->seenAt)) return error(401, "this display is not paired");
    if (seq_ > 0 && seq_ != have) {
        Answer a;
        a.body = frame_;
        return a;
    }
    // Reached only when no new frame came; a wait that timed out answers 204.
    if (stopping_) return error(503, "the Core is stopping");
    Answer none;
    none.status = 204;
    return none;
}

bool Displays::startListener() {
    std::lock_guard lock(listenerMutex_);
    // Already running counts as success.
    if (listener_) return true;
    auto server = std::make_unique<httplib::SSLServer>(cert_->certificate(), cert_->key());
    if (!server->is_valid()) return false;
    // Refuses TLS versions below 1.2.
    SSL_CTX_set_min_proto_version(server->ssl_context(), TLS1_2_VERSION);
    // Not SO_REUSEPORT: no second process may take a share of the displays' connections.
    server->set_socket_options([](int fd) {
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A frame goes out in a few writes (TLS records, headers and body): without this
    // each waits on the phone's delayed acknowledgement of the one before.
    server->set_tcp_nodelay(true);
    // Only the redeem takes a body, and it fits in 4096 bytes.
    server->set_payload_max_length(4096);
    server->set_read_timeout(5, 0);
    server->set_write_timeout(5, 0);
    // An idle connection holds a worker: a display asks again within a quarter second,
    // so a short keep-alive costs it nothing, and many requests per connection spare
    // the phone a handshake each time.
    server->set_keep_alive_timeout(5);
    server->set_keep_alive_max_count(1000);
    // Frame requests wait; a few displays with a few connections each fit.
    server->new_task_queue = [] { return new httplib::ThreadPool(24); };
    server->Get("/", [](const httplib::Request &, httplib::Response &res) {
        Answer page;
        page.body = displayPageHtml();
        page.contentType = "text/html; charset=utf-8";
        answer(res, page);
        res.set_header("Content-Security-Policy", displayPagePolicy());
    });
    server->Post("/d/redeem", [this](const httplib::Request &req, httplib::Response &res) { answer(res, redeem(req.body)); });
    server->Get("/d/frame", [this](const httplib::Request &req, httplib::Response &res) {
        answer(res, nextFrame(req.get_header_value("Authorization"), req.get_param_value("after")));
    });
    server->set_error_handler([](const httplib::Request &, httplib::Response &res) {
        // Only answers with no body yet get the JSON error.
        if (res.body.empty()) answer(res, error(res.status, res.status == 404 ? "not found" : "refused"));
    });
    server->set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        answer(res, error(500, "the Core could not answer"));
    });
    // Every IPv4 interface, so phones on the LAN can reach it.
    if (!server->bind_to_port("0.0.0.0", port_)) return false;
    listener_ = std::move(server);
    // The thread gets a raw pointer; stopListener joins the thread before listener_ is reset.
    listenThread_ = std::thread([s = listener_.get()] { s->listen_after_bind(); });
    // Stopping it before it runs would be missed: it runs before anyone can stop it.
    for (int i = 0; i < 2000 && !listener_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    diag("the display listener serves on port " + std::to_string(port_));
    return true;
}

// stopping_ makes waiting frame requests answer 503 and free their threads before stop() and join.
// It is cleared afterwards so a later start serves normally.
void Displays::stopListener() {
    std::lock_guard lock(listenerMutex_);
    if (!listener_) return;
    {
        std::lock_guard l(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    listener_->stop();
    if (listenThread_.joinable()) listenThread_.join();
    listener_.reset();
    {
        std::lock_guard l(mutex_);
        stopping_ = false;
    }
    diag("the display listener stopped");
}

// Drops expired grants. The listener is needed while any grant is open or any device is trusted;
// stopListener runs outside mutex_ because it takes mutex_ itself.
void Displays::tidy() {
    bool needed = false;
    {
        std::lock_guard lock(mutex_);
        const std::int64_t now = options_.now();
        std::erase_if(grants_, [&](const auto &g) { return g.second <= now; });
        needed = !grants_.empty();
        for (const auto &[id, d] : devices_) needed = needed || trusted(d, now);
    }
    if (!needed) stopListener();
}

}  // namespace tarsel::core
