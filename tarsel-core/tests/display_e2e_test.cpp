// Phone displays against the real tarsel-core binary: the control endpoint's answers,
// the listener that is off until the first grant and back at start while a display is
// trusted, the certificate's pin, what the listener lets out onto the network, and a
// real browser that pairs through a grant's uri and draws the FIELD.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "TestSupport.hpp"
#include "display_tls.hpp"
#include "records/DisplayRecords.hpp"
#ifdef TARSEL_HAVE_FIELD_FFI
#include "field_engine.h"
#include "host_image.hpp"
#include "residual_reader.hpp"
#endif

using namespace coretest;
using nlohmann::json;

namespace {

// A core process in its own temporary home, started with --desktop and a store under home/.tarsel.
// dir, home and store must stay declared in this order, because each initialiser reads the member
// before it.
struct Core {
    TempDir dir;
    std::string home = dir / "home";
    std::string store = home + "/.tarsel/events.db";
    std::unique_ptr<CoreProcess> proc;
    json discovery;

    explicit Core(std::map<std::string, std::string> env = {}) {
        std::filesystem::create_directories(home);
        start(std::move(env));
    }
    // Starts the binary and requires its first output line to contain "ready". Only then is the
    // discovery json read from beside the store, as events.db.core.json. An ASSERT failure here
    // returns from start alone and leaves discovery unset.
    void start(std::map<std::string, std::string> env = {}) {
        proc = std::make_unique<CoreProcess>(home, std::vector<std::string>{"--desktop", "--store", store}, env);
        const auto line = proc->firstLine();
        ASSERT_TRUE(line && line->find("\"ready\"") != std::string::npos) << line.value_or("no announcement");
        discovery = json::parse(readFile(store + ".core.json"));
    }
    // Closing stdin is how the process is told to stop. start then runs a fresh process on the
    // same home and store, so whatever the core keeps on disk carries over.
    void restart() {
        proc->closeStdin();
        ASSERT_TRUE(proc->wait(10000));
        start();
    }
    // The "display" part of discovery. Port, control token and control url are all read from it,
    // so they change after a restart only if the file does.
    const json &record() const { return discovery["display"]; }
    int port() const { return record()["port"]; }
    std::string token() const { return record()["controlToken"]; }

    // A new client for each call against the control url, with a ten-second read timeout.
    std::unique_ptr<httplib::Client> control() const {
        auto c = std::make_unique<httplib::Client>(record()["controlUrl"].get<std::string>());
        c->set_read_timeout(std::chrono::seconds(10));
        return c;
    }
    httplib::Headers bearer() const { return {{"Authorization", "Bearer " + token()}}; }
    // Asks the control endpoint for a pairing grant. Any status but 201 fails the test and yields
    // an empty response.
    tarsel::GrantResponse grant() const {
        auto r = control()->Post("/v1/grants", bearer(), "", "application/json");
        EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
        return r ? json::parse(r->body).get<tarsel::GrantResponse>() : tarsel::GrantResponse{};
    }
    tarsel::DisplaysResponse displays() const {
        auto r = control()->Get("/v1/displays", bearer());
        EXPECT_TRUE(r && r->status == 200);
        return r ? json::parse(r->body).get<tarsel::DisplaysResponse>() : tarsel::DisplaysResponse{};
    }
    httplib::Result postFrame(const std::string &body) const {
        return control()->Post("/v1/frames", bearer(), body, "application/json");
    }
    // The display listener, reached over TLS on loopback. Certificate checks are off here because
    // the pin is compared separately, through servedPin and the grant uri.
    std::unique_ptr<httplib::SSLClient> display() const {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port());
        c->enable_server_certificate_verification(false);
        c->set_read_timeout(std::chrono::seconds(30));
        return c;
    }
};

std::string fragmentValue(const std::string &uri, const std::string &key) {
    const auto at = uri.find(key + "=", uri.find('#'));
    if (at == std::string::npos) return {};
    const auto from = at + key.size() + 1;
    return uri.substr(from, uri.find('&', from) - from);
}

bool listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The raw answer to `head` sent alone on a new connection to 127.0.0.1:port (no body follows).
std::string rawAnswer(int port, const std::string &head) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string out;
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test process.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        // Reads until three seconds pass with nothing arriving, or the peer closes or fails. This
        // way a server that answers and then keeps the connection open still lets the call return.
        while (::poll(&p, 1, 3000) > 0) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

// base64 of the SHA-256 of the served certificate's public key, from the TLS handshake.
std::string servedPin(int port) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string pin;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && SSL_set_fd(ssl, fd) == 1 &&
        SSL_connect(ssl) == 1) {
        // The get1 call returns a counted reference, which X509_free releases below.
        X509 *cert = SSL_get1_peer_certificate(ssl);
        unsigned char *der = nullptr;
        // The public key is encoded in DER and hashed with SHA-256 (32 bytes), which
        // EVP_EncodeBlock turns into 44 padded base64 characters; text has room for 64. If the
        // connect or the handshake fails, the pin stays empty.
        const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
        unsigned char md[32], text[64];
        unsigned int len = 0;
        EVP_Digest(der, static_cast<std::size_t>(n), md, &len, EVP_sha256(), nullptr);
        pin.assign(reinterpret_cast<char *>(text), static_cast<std::size_t>(EVP_EncodeBlock(text, md, 32)));
        OPENSSL_free(der);
        X509_free(cert);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return pin;
}

// A small valid residual projection: `rows` flat rows in the near layer, `cores` cores.
std::string handMadeResidual(int rows, int cores) {
    std::string r = "TSLR";
    auto u8 = [&](int v) { r += static_cast<char>(v); };
    // Writes two bytes, low byte first.
    auto i16 = [&](int v) {
        u8(v & 0xFF);
        u8((v >> 8) & 0xFF);
    };
    // Among the header bytes, only the core count depends on the arguments.
    i16(1), i16(390), i16(300), u8(48), u8(3), u8(cores), u8(0);
    for (int l = 0; l < 3; ++l) {
        // Only the third layer gets rows; the other two declare zero rows and carry just their
        // twelve fixed bytes.
        const int n = l == 2 ? rows : 0;
        u8(n);
        for (int v : {4, 5, 7, 246, 12, 16, 22, 29, 43, 82, 153, 250}) u8(v);
        // Each row is 77 bytes: 9 + 1 + 2 + 47 + 12 + 6. Its two-byte value grows by 80 per row,
        // so row 0 gives 160 and row 1 gives 240.
        for (int i = 0; i < n; ++i) {
            for (int t = 0; t < 9; ++t) u8(200);
            u8(255);
            i16(4 * (40 + 20 * i));
            // The conditional operator binds looser than &, so even j writes -8 & 0xFF, which is
            // 248, and odd j writes 8.
            for (int j = 1; j < 48; ++j) u8(j % 2 ? 8 : -8 & 0xFF);
            for (int b = 0; b < 12; ++b) u8(0x55);
            for (int b = 0; b < 6; ++b) u8(0xFF);
        }
    }
    // Nine bytes per core; the first value is 240 for core 0 and 640 for core 1.
    for (int c = 0; c < cores; ++c) i16(4 * (60 + 100 * c)), i16(4 * 150), u8(80), u8(120), u8(200), u8(160), u8(230);
    return r;
}

// A frame request body: the residual base64-encoded, unless base64ed says it is already text to
// pass through unchanged (which lets bad base64 be sent). It also carries a two-line headline and
// strong set to false.
std::string frameBody(const std::string &residual, bool base64ed = false) {
    std::string b64 = residual;
    if (!base64ed) {
        // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a NUL; e.g.
        // 10 bytes need 16 + 1.
        std::vector<unsigned char> out(4 * ((residual.size() + 2) / 3) + 1);
        const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(residual.data()),
                                      static_cast<int>(residual.size()));
        b64.assign(reinterpret_cast<char *>(out.data()), static_cast<std::size_t>(n));
    }
    return json{{"residual", b64}, {"headline", {{{"text", "FIELD — LIVE"}, {"failed", false}}, {{"text", "2 RUNNING"}, {"failed", false}}}},
                {"strong", false}}
        .dump();
}

TEST(DisplayE2E, TheControlEndpointPairsListsRevokesAndKeepsDisplaysAcrossARestart) {
    Core core;
    const json &rec = core.record();
    for (const char *key : {"protocol", "landscape", "coreId", "caPin", "port", "controlUrl", "controlToken"})
        EXPECT_TRUE(rec.contains(key)) << key;
    EXPECT_EQ(rec["protocol"], 1);
    EXPECT_EQ(rec["landscape"], 1);
    EXPECT_EQ(rec["controlUrl"], core.discovery["url"]);
    // The control token must decode from base64 to at least 16 bytes.
    EXPECT_GE(tarsel::core::unbase64(core.token())->size(), 16u);
    struct stat st {};
    ASSERT_EQ(::stat((core.store + ".core.json").c_str(), &st), 0);
    // Both the discovery file and the display key are readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ASSERT_EQ(::stat((core.store + ".display-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    EXPECT_FALSE(listening(core.port())) << "nobody paired: no listener yet";
    for (const std::string &auth :
         std::vector<std::string>{"", "Bearer wrong", "Bearer " + core.token() + "x", core.token()}) {
        httplib::Headers h;
        if (!auth.empty()) h.insert({"Authorization", auth});
        EXPECT_EQ(core.control()->Get("/v1/displays", h)->status, 401) << auth;
        EXPECT_EQ(core.control()->Post("/v1/grants", h, "", "application/json")->status, 401) << auth;
    }
    EXPECT_FALSE(listening(core.port())) << "a refused grant starts nothing";

    const tarsel::GrantResponse g = core.grant();
    const std::int64_t now = nowMs();
    // The grant expires two minutes (120,000 ms) after now, within five seconds either way.
    EXPECT_NEAR(static_cast<double>(g.payload.expires), static_cast<double>(now + 120000), 5000);
    EXPECT_EQ(g.uri.rfind("https://", 0), 0u);
    EXPECT_NE(g.uri.find(":" + std::to_string(core.port()) + "/#grant="), std::string::npos);
    std::string pin = rec["caPin"];
    // The uri carries the pin in base64url without padding: + becomes -, / becomes _, and = is
    // dropped. caPin and servedPin use standard base64.
    pin = std::regex_replace(std::regex_replace(std::regex_replace(pin, std::regex("\\+"), "-"), std::regex("/"), "_"),
                             std::regex("="), "");
    EXPECT_EQ(fragmentValue(g.uri, "pin"), pin);
    // The first grant is what opens the listener, and the certificate it serves hashes to the
    // advertised caPin.
    EXPECT_TRUE(listening(core.port()));
    EXPECT_EQ(servedPin(core.port()), rec["caPin"]);

    // A display redeems the grant taken from the uri's fragment, together with a name, and
    // receives a device token and id.
    auto redeemed = core.display()->Post("/d/redeem", json{{"grant", fragmentValue(g.uri, "grant")}, {"name", "Kitchen"}}.dump(),
                                        "application/json");
    ASSERT_TRUE(redeemed);
    ASSERT_EQ(redeemed->status, 201) << redeemed->body;
    const std::string deviceToken = json::parse(redeemed->body)["token"];
    const std::string deviceId = json::parse(redeemed->body)["deviceId"];
    auto listed = core.displays().displays;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].deviceId, deviceId);
    EXPECT_EQ(listed[0].name, "Kitchen");
    EXPECT_GE(listed[0].pairedAt, now - 5000);
    // A pairing lasts thirty days. Writing 30LL keeps 30*24*3600*1000 = 2,592,000,000 ms from
    // overflowing int arithmetic.
    EXPECT_EQ(listed[0].expiresAt, listed[0].pairedAt + 30LL * 24 * 3600 * 1000);
    EXPECT_FALSE(listed[0].revokedAt);
    // An unknown id, here with a URL-encoded space, gives 404.
    EXPECT_EQ(core.control()->Delete("/v1/displays/no%20such", core.bearer())->status, 404);

    // Frames: the bound is judged from the declared length, before the body is read.
    const std::string big = "POST /v1/frames HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::string(core.discovery["url"]).substr(17) + "\r\nAuthorization: Bearer " + core.token() +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(256 * 1024 + 1) +
                            "\r\n\r\n";
    // Only the request head is sent: Content-Length is 262,145, one byte over 256 KiB, and no body
    // follows. An answer beginning with HTTP/1.1 413 shows the limit was applied from the header
    // alone. The port is whatever follows the control url's first 17 characters.
    EXPECT_EQ(rawAnswer(std::stoi(std::string(core.discovery["url"]).substr(17)), big).rfind("HTTP/1.1 413", 0), 0u);
    // Bytes that are not a projection, text that is not base64, and cut-off json are each refused
    // with 400. A form content type is refused with 415.
    EXPECT_EQ(core.postFrame(frameBody("PNG\x89 not a projection"))->status, 400);
    EXPECT_EQ(core.postFrame(frameBody("%%%", true))->status, 400);
    EXPECT_EQ(core.postFrame("{\"residual\":")->status, 400);
    EXPECT_EQ(core.control()->Post("/v1/frames", core.bearer(), frameBody(handMadeResidual(90, 0)),
                                   "application/x-www-form-urlencoded")->status, 415);
    // 250*1024/4*3 = 192,000 bytes, which base64-encode to 256,000 characters. That stays under
    // the 262,144 bound even with the json around it, so the body is read in full and then refused
    // for its content.
    EXPECT_EQ(core.postFrame(frameBody(std::string(250 * 1024 / 4 * 3, 'x')))->status, 400) << "read whole, then judged";
    auto accepted = core.postFrame(frameBody(handMadeResidual(3, 1)));
    ASSERT_EQ(accepted->status, 202);
    // The first accepted frame gets sequence 1.
    EXPECT_EQ(json::parse(accepted->body)["seq"], 1);
    // The paired display fetches frames after sequence 0 using its device token.
    EXPECT_EQ(core.display()->Get("/d/frame?after=0", {{"Authorization", "Bearer " + deviceToken}})->status, 200);
    // After that fetch, the next accepted frame reports one connected display.
    EXPECT_EQ(json::parse(core.postFrame(frameBody(handMadeResidual(3, 1)))->body)["connected"], 1);

    // The next run: the same port, identity and certificate, listening at once for the
    // display still trusted, whose token still works.
    const json before = rec;
    core.restart();
    EXPECT_EQ(core.record()["port"], before["port"]);
    EXPECT_EQ(core.record()["coreId"], before["coreId"]);
    EXPECT_EQ(core.record()["caPin"], before["caPin"]);
    // Port, coreId and caPin carry over a restart; the control token does not.
    EXPECT_NE(core.record()["controlToken"], before["controlToken"]) << "a new control token each run";
    // The listener is up at once because a display is still trusted.
    EXPECT_TRUE(listening(core.port()));
    EXPECT_EQ(core.displays().displays.size(), 1u);
    core.postFrame(frameBody(handMadeResidual(3, 1)));
    EXPECT_EQ(core.display()->Get("/d/frame?after=0", {{"Authorization", "Bearer " + deviceToken}})->status, 200);

    // Revoked: refused at once, kept so across a restart, and with nobody trusted the
    // next run listens on loopback only.
    EXPECT_EQ(core.control()->Delete("/v1/displays/" + deviceId, core.bearer())->status, 200);
    // Revoking the only trusted display shuts the listener down.
    EXPECT_FALSE(listening(core.port()));
    core.restart();
    listed = core.displays().displays;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].revokedAt);
    // After a restart where the only display is revoked, there is still no listener.
    EXPECT_FALSE(listening(core.port()));
    // A fresh grant opens the listener again, so the 401 that follows comes from the revoked
    // token, not from a closed port.
    core.grant();
    EXPECT_EQ(core.display()->Get("/d/frame?after=0", {{"Authorization", "Bearer " + deviceToken}})->status, 401);
}

// Everything the listener answers, for every path a curious visitor might try.
TEST(DisplayE2E, NothingThatNamesAnythingLeavesTheMachine) {
    // With TARSEL_CORE_DEMO set to 1, a collect over the last 24 hours (86,400,000 ms) must
    // succeed before the landscape is read.
    Core core(std::map<std::string, std::string>{{"TARSEL_CORE_DEMO", "1"}});
    const std::int64_t now = nowMs();
    ASSERT_EQ(get(core.discovery["url"], "/api/collect?from=" + std::to_string(now - 86400000) + "&to=" +
                                             std::to_string(now))
                  .status,
              200);
    const Reply landscape = get(core.discovery["url"], "/api/landscape");
    ASSERT_EQ(landscape.status, 200);
    std::set<std::string> names;
    // Gathers every string of four or more characters found under a name-like key anywhere in the
    // landscape. Array elements inherit their parent's key, so strings inside a "machine" array
    // count too.
    std::function<void(const json &, const std::string &)> walk = [&](const json &j, const std::string &key) {
        if (j.is_object())
            for (auto &[k, v] : j.items()) walk(v, k);
        else if (j.is_array())
            for (auto &v : j) walk(v, key);
        else if (j.is_string() && j.get<std::string>().size() >= 4 &&
                 std::set<std::string>{"id", "label", "name", "projectLabel", "taskLabel", "massId", "parentId", "host",
                                       "machine", "cwd", "path", "session"}
                     .count(key))
            names.insert(j.get<std::string>());
    };
    walk(json::parse(landscape.body), "");
    ASSERT_GE(names.size(), 5u) << "the demo day names machines, projects and runs";
    // The machine's hostname, the home, the store path and the coreId join the names that must not
    // leak.
    char host[256] = "";
    ::gethostname(host, sizeof host);
    names.insert(host);
    names.insert(core.home);
    names.insert(core.store);
    names.insert(std::string(core.record()["coreId"]));

    const tarsel::GrantResponse g = core.grant();
    std::vector<std::string> served;
    auto lan = core.display();
    auto redeemed = lan->Post("/d/redeem", json{{"grant", fragmentValue(g.uri, "grant")}, {"name", "Phone"}}.dump(),
                             "application/json");
    ASSERT_EQ(redeemed->status, 201);
    served.push_back(redeemed->body);
    core.postFrame(frameBody(handMadeResidual(2, 1)));
    const httplib::Headers device = {{"Authorization", "Bearer " + json::parse(redeemed->body)["token"].get<std::string>()}};
    // With a valid device token, only "/" and the frame route may answer; every other route listed
    // here must give 404 on this listener. Every body and header is kept for the check below.
    for (const char *path : {"/", "/d/frame?after=0", "/api/landscape", "/api/health", "/api/today", "/api/log",
                             "/api/sources", "/v1/displays", "/reading", "/index.html", "/d/"}) {
        auto r = lan->Get(path, device);
        ASSERT_TRUE(r) << path;
        if (std::string(path) != "/" && std::string(path) != "/d/frame?after=0") EXPECT_EQ(r->status, 404) << path;
        served.push_back(r->body);
        for (const auto &[k, v] : r->headers) served.push_back(k + ": " + v);
    }
    // Deleting through the display listener gets 404, even with the device's own token.
    auto deleted = lan->Delete("/v1/displays/" + json::parse(redeemed->body)["deviceId"].get<std::string>(), device);
    EXPECT_EQ(deleted->status, 404);
    // No collected name may appear in anything the listener sent, the redeem answer included.
    for (const auto &text : served)
        for (const auto &name : names) EXPECT_EQ(text.find(name), std::string::npos) << name << " in " << text.substr(0, 200);
}

// The first of two known chromium paths that is executable, or empty, which makes the browser test
// skip.
std::string chromium() {
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// The standard output of a command (run through the shell), its standard error dropped.
std::string run(const std::string &command) {
    std::string out;
    if (FILE *p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// A residual, with the row and core counts the page is expected to report for it.
struct Residual {
    std::string bytes;
    int rows = 0, cores = 0;
};

Residual residualToDraw() {
#ifdef TARSEL_HAVE_FIELD_FFI
    // The busy day as the engine draws it in a desktop window.
    const std::string doc = readFile(TARSEL_LANDSCAPE_FIXTURE);
    char err[512] = "";
    // A 1200 by 750 engine, freed by fe_destroy when h goes out of scope; err receives the message
    // if creation fails.
    std::unique_ptr<FeHandle, void (*)(FeHandle *)> h(fe_create(err, sizeof err, 1200, 750), fe_destroy);
    if (h && !doc.empty() &&
        fe_set_landscape(h.get(), reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), err, sizeof err) != 1) {
        // Keeps a region and renders once with no target. It then renders three times into a 32 by
        // 32 host image, with the last argument stepping 0.1, 0.2, 0.3. The inner block ends the
        // image before the residual is exported.
        fe_keep(h.get(), 580, 406, 600, 375);
        fe_render(h.get(), nullptr, 0, 0, 0, 0);
        {
            HostImage image(h.get(), 32, 32);
            for (int i = 1; i <= 3; ++i) fe_render(h.get(), image.target(), 32, 32, 0.1, 0.1 * i);
        }
        // The first call, with no buffer, gives the size; the second fills a buffer of that size.
        // The expected rows (summed over all layers) and cores are then read back from the
        // projection itself.
        std::vector<uint8_t> bytes(fe_export_residual(h.get(), nullptr, 0));
        fe_export_residual(h.get(), bytes.data(), bytes.size());
        const tslr::Projection p = tslr::read(bytes);
        Residual r{std::string(bytes.begin(), bytes.end()), 0, static_cast<int>(p.cores.size())};
        for (const auto &l : p.layers) r.rows += l.row_count;
        return r;
    }
#endif
    // Otherwise a hand-made residual of 6 rows and 2 cores is used.
    return {handMadeResidual(6, 2), 6, 2};
}

TEST(DisplayE2E, ABrowserPairsThroughTheGrantAndDrawsTheField) {
    const std::string browser = chromium();
    if (browser.empty()) GTEST_SKIP() << "chromium is not installed";
    const Residual residual = residualToDraw();
    ASSERT_GT(residual.rows, 0);
    Core core;
    const std::string frame = frameBody(residual.bytes);
    // A first frame is already in place before any browser connects.
    ASSERT_EQ(core.postFrame(frame)->status, 202);
    // The app posts while a display is connected; the page asks at most four times a second.
    std::atomic<bool> done{false};
    // Reposts the same frame every 250 ms until done is set. The lambda holds core and frame by
    // reference, so the thread must be joined before either goes out of scope.
    std::thread poster([&] {
        while (!done) {
            core.postFrame(frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    // Each call takes a fresh grant and its own profile directory, and trusts only a certificate
    // whose key hash is the core's caPin. timeout kills the browser after 120 s, and the virtual
    // time budget lets the page run about 8 s of its timers.
    auto open = [&](const std::string &profile, const std::string &what) {
        return run("timeout 120 " + browser + " --headless=new --no-sandbox --disable-gpu --user-data-dir=" +
                   (core.dir / profile) + " --ignore-certificate-errors-spki-list=" + std::string(core.record()["caPin"]) +
                   " --virtual-time-budget=8000 " + what + " '" + core.grant().uri + "'");
    };
    // One profile dumps the DOM; the other writes a screenshot from a 390 by 844 window at scale
    // factor 2.
    const std::string dom = open("profile-a", "--dump-dom");
    const std::string shot = core.dir / "display.png";
    open("profile-b", "--window-size=390,844 --force-device-scale-factor=2 --screenshot=" + shot);
    done = true;
    poster.join();

    std::smatch m;
    // The page reports its state as attributes on the body element: the paired flag, the row and
    // core counts, and the frame sequence.
    ASSERT_TRUE(std::regex_search(dom, m, std::regex("<body([^>]*)>"))) << dom.substr(0, 500);
    const std::string body = m[1];
    auto attr = [&](const std::string &name) {
        std::smatch a;
        return std::regex_search(body, a, std::regex(name + "=\"([^\"]*)\"")) ? a[1].str() : std::string();
    };
    EXPECT_EQ(attr("data-paired"), "true") << body;
    EXPECT_EQ(attr("data-rows"), std::to_string(residual.rows));
    EXPECT_EQ(attr("data-cores"), std::to_string(residual.cores));
    EXPECT_GE(std::atoi(attr("data-seq").c_str()), 1);
    EXPECT_NE(dom.find("FIELD — LIVE"), std::string::npos) << "the state line";
    // The grant's fragment must not remain anywhere in the rendered page.
    EXPECT_EQ(dom.find("#grant="), std::string::npos);

    const auto paired = core.displays().displays;
    // Two profiles, each with its own grant, make two paired displays.
    EXPECT_EQ(paired.size(), 2u) << "each browser profile paired with its own grant";
    struct stat st {};
    ASSERT_EQ(::stat(shot.c_str(), &st), 0) << "the screenshot";
    EXPECT_GT(st.st_size, 10000);
    // When TARSEL_DISPLAY_SCREENSHOT names a path, the screenshot is copied there, replacing any
    // existing file.
    if (const char *keep = std::getenv("TARSEL_DISPLAY_SCREENSHOT")) std::filesystem::copy_file(
        shot, keep, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
