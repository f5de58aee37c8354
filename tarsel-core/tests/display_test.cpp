// The displays' side of the Core in process, on a real store and its real listener,
// with a clock of the test's own: grants and trust end when their time is up, a grant
// redeems once, revoking ends an open frame request at once, and a slow reader gets the
// newest frame only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "TestSupport.hpp"
#include "display_tls.hpp"
#include "displays.hpp"
#include "store.hpp"

using namespace coretest;
using namespace tarsel::core;
using nlohmann::json;

namespace {

// A residual projection with no rows and no cores: the smallest the Core takes.
std::string emptyResidual() {
    std::string r = "TSLR";
    r += std::string("\x01\x00\x10\x00\x10\x00\x30\x03\x00\x00", 10);
    for (int l = 0; l < 3; ++l) r += std::string(13, '\0');
    return r;
}

// Builds the body postFrame takes: the residual as base64, one headline entry with the given text
// and failed false, and strong false. Tests tell frames apart by reading headline[0].text back
// from a poll.
std::string frameBody(const std::string &text) {
    return json{{"residual", base64(emptyResidual())}, {"headline", {{{"text", text}, {"failed", false}}}}, {"strong", false}}
        .dump();
}

// Members are built in the order they are declared, so dir exists before the store path is taken
// from it, and the path and clock are set before the constructor body reads them.
struct Fixture {
    TempDir dir;
    std::string store = dir / "events.db";
    // Milliseconds on the test's own clock, which Displays reads only through o.now, so grants and
    // trust run out when a test moves it with += and never by waiting. It is atomic because
    // requests are answered on the listener's side while the test thread changes it.
    std::atomic<std::int64_t> now{1'800'000'000'000};
    std::unique_ptr<Displays> displays;

    // pollWait bounds how long a frame request waits for something new before answering 204. The
    // scoped Store creates the database file before Displays opens it, and closes it again at the
    // brace.
    explicit Fixture(std::chrono::milliseconds pollWait = std::chrono::milliseconds(20000)) {
        { Store create(store); }
        DisplayOptions o;
        o.storePath = store;
        o.now = [this] { return now.load(); };
        o.pollWait = pollWait;
        displays = std::make_unique<Displays>(o);
    }

    // Certificate checks are off because Displays makes its own key and certificate. The 30 s read
    // timeout stays above the default 20 s pollWait, so the client does not cut off a waiting
    // request.
    std::unique_ptr<httplib::SSLClient> client() const {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", displays->port());
        c->enable_server_certificate_verification(false);
        c->set_read_timeout(std::chrono::seconds(30));
        return c;
    }
    // Cuts the secret out of the URI fragment, from just after "#grant=" (7 characters) up to the
    // next '&'. For ".../#grant=abc&n=1" this gives "abc"; with no '&' after it, find returns npos
    // and substr takes the rest.
    std::string grantSecret() {
        const Answer a = displays->grant();
        EXPECT_EQ(a.status, 201) << a.body;
        const std::string uri = json::parse(a.body)["uri"];
        const auto from = uri.find("#grant=") + 7;
        return uri.substr(from, uri.find('&', from) - from);
    }
    // The listener's answer to a redeem.
    httplib::Result redeem(const std::string &secret) const {
        return client()->Post("/d/redeem", json{{"grant", secret}, {"name", "Phone"}}.dump(), "application/json");
    }
    // `after` is the last sequence number the display holds; the token from a redeem goes in as a
    // bearer credential.
    httplib::Result poll(const std::string &token, int after) const {
        return client()->Get("/d/frame?after=" + std::to_string(after), {{"Authorization", "Bearer " + token}});
    }
};

TEST(Displays, AGrantRedeemsOnceAndOnlyWithinTwoMinutes) {
    Fixture f;
    const std::string first = f.grantSecret();
    auto r = f.redeem(first);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201) << r->body;
    const json paired = json::parse(r->body);
    EXPECT_EQ(paired["expiresAt"], f.now + Displays::kTrustMs);
    EXPECT_GE(unbase64(paired["token"].get<std::string>())->size(), 16u);
    EXPECT_EQ(f.redeem(first)->status, 401) << "a grant redeems once";

    // Both grants are made at the same test instant, so only the clock and the order of redeeming
    // decide which one still works.
    const std::string late = f.grantSecret();
    const std::string inTime = f.grantSecret();
    // One millisecond short of kGrantMs a grant still redeems; at exactly kGrantMs it no longer
    // does.
    f.now += Displays::kGrantMs - 1;
    EXPECT_EQ(f.redeem(inTime)->status, 201);
    f.now += 1;
    EXPECT_EQ(f.redeem(late)->status, 401) << "two minutes after it was made a grant is over";
    EXPECT_EQ(f.redeem("made-up")->status, 401);
    // A body with no grant and a number for the name gets 400; 8192 bytes of braces get 413 for
    // their size, not 400 as malformed JSON.
    EXPECT_EQ(f.client()->Post("/d/redeem", "{\"name\":1}", "application/json")->status, 400);
    EXPECT_EQ(f.client()->Post("/d/redeem", std::string(8192, '{'), "application/json")->status, 413);
}

TEST(Displays, TrustEndsAfterThirtyDaysAndRevokingEndsAnOpenRequestAtOnce) {
    Fixture f;
    const std::string token = json::parse(f.redeem(f.grantSecret())->body)["token"];
    f.now += 1;  // listed in pairing order
    const std::string other = json::parse(f.redeem(f.grantSecret())->body)["token"];
    ASSERT_EQ(f.displays->postFrame(frameBody("ONE")).status, 202);
    EXPECT_EQ(f.poll(token, 0)->status, 200);

    // A request waiting for the next frame ends the moment its display is revoked.
    const std::string id = json::parse(f.displays->list().body)["displays"][0]["deviceId"];
    // The display already has frame 1, so this request, on its own thread, waits for a newer
    // frame.
    auto waiting = std::async(std::launch::async, [&] { return f.poll(token, 1); });
    // This is real time, not the test clock: the request needs a moment to reach the listener
    // before the list shows its display as connected.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(json::parse(f.displays->list().body)["displays"][0]["connected"]);
    const auto revokedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(f.displays->revoke(id).status, 200);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(waiting.get()->status, 401);
    // Revoking must end the wait with 401 within a second, not at the end of pollWait.
    EXPECT_LT(std::chrono::steady_clock::now() - revokedAt, std::chrono::seconds(1));
    EXPECT_EQ(f.poll(token, 0)->status, 401);
    const json listed = json::parse(f.displays->list().body)["displays"][0];
    EXPECT_EQ(listed["revokedAt"], f.now.load());
    EXPECT_FALSE(listed["connected"]);
    EXPECT_EQ(f.displays->revoke("unknown").status, 404);

    EXPECT_EQ(f.poll(other, 0)->status, 200);
    // `other` was paired at the clock's current value, so adding kTrustMs lands exactly on the end
    // of its trust, and that instant is already refused.
    f.now += Displays::kTrustMs;
    EXPECT_EQ(f.poll(other, 0)->status, 401) << "thirty days after pairing a display is no longer trusted";
    // Nobody trusted and no grant open: the listener goes.
    f.displays->list();
    EXPECT_FALSE(f.displays->listening());
}

TEST(Displays, ASlowReaderGetsTheNewestFrameAndAWaitEndsWithNothingNew) {
    Fixture f(std::chrono::milliseconds(300));
    const std::string token = json::parse(f.redeem(f.grantSecret())->body)["token"];
    EXPECT_EQ(f.poll(token, 0)->status, 204) << "no frame yet";
    for (const char *text : {"ONE", "TWO", "THREE"}) {
        const Answer a = f.displays->postFrame(frameBody(text));
        ASSERT_EQ(a.status, 202) << a.body;
    }
    // Asking after frame 1 returns frame 3 directly, so frame 2 never reaches a reader that fell
    // behind.
    const auto r = f.poll(token, 1);
    ASSERT_EQ(r->status, 200);
    const json frame = json::parse(r->body);
    EXPECT_EQ(frame["seq"], 3);
    EXPECT_EQ(frame["headline"][0]["text"], "THREE");
    // After the newest number, the request waits out the 300 ms pollWait and ends with 204.
    EXPECT_EQ(f.poll(token, 3)->status, 204);
    // An `after` beyond the newest number gets the current frame at once.
    EXPECT_EQ(f.poll(token, 7)->status, 200) << "a display from before a restart gets the frame there is";
    EXPECT_EQ(f.poll(token, -1)->status, 400);
    EXPECT_EQ(json::parse(f.displays->postFrame(frameBody("FOUR")).body)["connected"], 1);
}

TEST(Displays, TheCertificateIsKeptBesideTheStoreAndMadeAgainWhenUnreadable) {
    std::string pin;
    TempDir dir;
    const std::string store = dir / "events.db";
    { Store create(store); }
    DisplayOptions o;
    o.storePath = store;
    {
        // Scoped so that this Displays is gone before the key file is inspected.
        Displays d(o);
        pin = d.pin();
        EXPECT_EQ(unbase64(pin)->size(), 32u);
    }
    struct stat st {};
    // The key sits beside the store, named after its path, and only its owner may read or write
    // it.
    ASSERT_EQ(::stat((store + ".display-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(Displays(o).pin(), pin) << "the same certificate on the next run";
    // A key file that does not parse as a key is replaced. The next run gets a new pin, and the
    // run after that keeps it.
    writeFile(store + ".display-key.pem", "not a key");
    const std::string again = Displays(o).pin();
    EXPECT_NE(again, pin);
    EXPECT_EQ(Displays(o).pin(), again);
}

}  // namespace
