// Display pairing in a real QApplication against a real HTTP server on loopback that
// plays the Core's control endpoint: the ceremony's texts, the QR code, the grant
// refresh, failures, closing mid-request, and the management flow with its alerts.
#include <gtest/gtest.h>

#include <qrencode.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/AppDelegate.hpp"
#include "displays/DisplayAdvertisement.hpp"
#include "displays/DisplayPairingController.hpp"
#include "support/LoopbackServer.hpp"

namespace tarsel {
namespace {

using testing::LoopbackServer;
using namespace std::chrono_literals;

// Fixed URI that the grant endpoint returns by default. The QR image, the zbar scan and the
// ceremony test all compare against it exactly, so changing it changes every expected image.
constexpr const char *grantUri = "https://192.0.2.7:7443/#grant=Zm9yLW9uZS11c2U&pin=cGlu";
// Bearer secret handed to the controller through endpoint(). authorised() compares the whole
// header against "Bearer " plus this value, so any request without it gets a 401 and no body.
constexpr const char *token = "control-secret";

// Wall-clock milliseconds, the same clock used for pairedAt, expiresAt, revokedAt and the default
// grant expiry, so those values can be compared with what the controller reads.
std::int64_t now() { return QDateTime::currentMSecsSinceEpoch(); }

// Builds one entry of the display list. The revokedAt key is added only when a value is given, so
// an unrevoked display is one whose key is absent, not null.
nlohmann::json display(std::string id, std::string name, std::int64_t pairedAt, std::int64_t expiresAt,
                       std::optional<std::int64_t> revokedAt = std::nullopt) {
    nlohmann::json d = {{"deviceId", id}, {"name", name}, {"pairedAt", pairedAt}, {"expiresAt", expiresAt}};
    if (revokedAt) d["revokedAt"] = *revokedAt;
    return d;
}

// The control endpoint: answers grants and the display list as the test sets them,
// records revokes in order, and refuses requests without the bearer token.
struct ControlEndpoint {
    // Guards the settings and lists that handler threads read while the test thread changes them
    // mid-ceremony. grants and lists are atomics instead, so waitFor can poll them without taking
    // the lock.
    std::mutex lock;
    int grantStatus = 201;
    std::string grantBody;  // empty: a grant expiring in two minutes
    // Slept after the settings are copied and the lock is released, so a slow grant never blocks
    // the display list or revokes.
    std::chrono::milliseconds grantDelay{0};
    // When set, the grant handler calls self.held() after counting the request. The closing test
    // pairs this with server.release() so the answer arrives only after the window is closed.
    bool holdGrants = false;
    int displaysStatus = 200;
    nlohmann::json displays = nlohmann::json::array();
    // Compared with the raw request target, so it must be the escaped path, for example
    // "/v1/displays/a". That revoke answers 404; every other revoke answers 200.
    std::string failRevokeOf;
    std::vector<std::string> revoked;  // raw targets, in order
    // Counted when a request reaches its handler, before any hold or delay. A held grant is
    // therefore already visible as grants == 1.
    std::atomic<int> grants{0}, lists{0};

    // Declared after every field its routes use, so those fields exist before a route can run. It
    // is also destroyed first, before them.
    LoopbackServer server{[this](httplib::Server &s, LoopbackServer &self) {
        // Shared by the three control routes. The health route skips it, so the app can attach
        // without the token.
        auto authorised = [](const httplib::Request &req, httplib::Response &res) {
            if (req.get_header_value("Authorization") == std::string("Bearer ") + token) return true;
            res.status = 401;
            return false;
        };
        // Settings are copied under the lock and then used without it. This lets the test change
        // grantDelay while an earlier request is still waiting.
        s.Post("/v1/grants", [this, &self, authorised](const httplib::Request &req, httplib::Response &res) {
            if (!authorised(req, res)) return;
            int status;
            std::string body;
            std::chrono::milliseconds delay;
            bool hold;
            {
                std::lock_guard g(lock);
                status = grantStatus;
                // The default body is built per request, so each grant expires two minutes after
                // its own request. Under RefreshDelay's rule, that gives a refresh about 115 s
                // later.
                body = grantBody.empty()
                           ? nlohmann::json{{"uri", grantUri}, {"payload", {{"expires", now() + 120'000}}}}.dump()
                           : grantBody;
                delay = grantDelay;
                hold = holdGrants;
            }
            ++grants;
            if (hold) self.held();
            std::this_thread::sleep_for(delay);
            res.status = status;
            res.set_content(body, "application/json");
        });
        // Counted and answered under the lock, so a list never sees displays half-changed by the
        // test. The body always carries the list, even when displaysStatus is an error such as
        // 500.
        s.Get("/v1/displays", [this, authorised](const httplib::Request &req, httplib::Response &res) {
            if (!authorised(req, res)) return;
            std::lock_guard g(lock);
            ++lists;
            res.status = displaysStatus;
            res.set_content(nlohmann::json{{"displays", displays}}.dump(), "application/json");
        });
        // Records req.target, the escaped path, in arrival order. The revoke tests rely on this to
        // check both the percent-encoding and the order of revokes.
        s.Delete(R"(/v1/displays/(.+))", [this, authorised](const httplib::Request &req, httplib::Response &res) {
            if (!authorised(req, res)) return;
            std::lock_guard g(lock);
            revoked.push_back(req.target);
            res.status = req.target == failRevokeOf ? 404 : 200;
            res.set_content("{}", "application/json");
        });
        // Enough of the Core's own API for the app to attach to it.
        s.Get("/api/health", [](const httplib::Request &, httplib::Response &res) {
            // Reports the test process's own pid. The wiring test writes the same pid into the
            // discovery file.
            res.set_content(nlohmann::json{{"pid", ::getpid()},
                                           {"version", "test-core"},
                                           {"contract", {{"tarsel.landscape", 1}}},
                                           {"health",
                                            {{"ok", true},
                                             {"failingSources", nlohmann::json::array()},
                                             {"errors", nlohmann::json::object()},
                                             {"store", {{"ok", true}}},
                                             {"os", {{"running", true}}}}}}
                                .dump(),
                            "application/json");
        });
    }};

    // Uses the loopback server's base URL as the control URL, so endpointServes matches it against
    // that server's address.
    DisplayEndpoint endpoint() const { return {1, 1, "c0ffee-core-id", "pin", 7443, server.base(), token}; }
};

// QTest::qWaitFor keeps the event loop running while polling, so queued controller callbacks and
// timers fire during the wait. It returns false once `within` passes without the condition
// holding.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds within = 10s) {
    return QTest::qWaitFor(condition, int(within.count()));
}

// The open pairing controller with its close callback counted.
struct Pairing {
    // The close callback only counts. The closing test expects exactly one call per window close.
    explicit Pairing(const DisplayEndpoint &endpoint)
        : controller(endpoint, [this] { ++closed; }) {}
    DisplayPairingController controller;
    int closed = 0;
};

TEST(DisplayPairing, WindowShowsTheDesignInQtCoordinates) {
    ControlEndpoint core;
    Pairing pairing(core.endpoint());
    QWidget *window = pairing.controller.window();
    EXPECT_EQ(window->windowTitle(), "Add Display");
    EXPECT_EQ(window->size(), QSize(430, 525));
    EXPECT_EQ(window->palette().color(QPalette::Window), QColor::fromRgbF(0.035, 0.035, 0.035));
    std::map<QString, QRect> frames;
    // Labels are keyed by their text. A text that is absent yields an empty QRect through
    // operator[], so the geometry checks fail instead of crashing.
    for (QLabel *label : window->findChildren<QLabel *>()) frames[label->text()] = label->geometry();
    EXPECT_EQ(frames["SCAN WITH TARSEL DISPLAY"], QRect(30, 67, 370, 20));
    EXPECT_EQ(frames["CREATING ONE-TIME GRANT"], QRect(25, 457, 380, 18));
    // The note sits below the status line, not across it.
    const QRect note = frames["The code expires in two minutes and can be used once."];
    EXPECT_GE(note.top(), frames["CREATING ONE-TIME GRANT"].bottom());
    EXPECT_LE(note.bottom(), 525);
    // The window exists and has its layout, but only show() starts a grant request.
    EXPECT_EQ(core.grants, 0) << "creation starts nothing";
}

TEST(DisplayPairing, CeremonyRunsFromGrantToTheNewlyPairedDisplay) {
    ControlEndpoint core;
    // Displays that must not count: paired before the grant, and paired later but revoked.
    core.displays = {display("old", "Old Phone", 1000, now() + 3'600'000),
                     display("gone", "Gone Phone", now() + 60'000, now() + 3'600'000, now() + 61'000)};
    Pairing pairing(core.endpoint());
    pairing.controller.show();
    EXPECT_EQ(pairing.controller.status(), "CREATING ONE-TIME GRANT");

    ASSERT_TRUE(waitFor([&] { return pairing.controller.status() == "LOOKING FOR THE PHONE"; }));
    // Compared with qrCodeImage of the same URI, so the window shows exactly the generated image,
    // unscaled.
    EXPECT_EQ(pairing.controller.image(), qrCodeImage(grantUri));
    EXPECT_LE(std::abs(pairing.controller.grantStarted() - now()), 10'000);
    // Two list requests prove the poll repeats while only the non-qualifying displays are present.
    ASSERT_TRUE(waitFor([&] { return core.lists >= 2; }));
    EXPECT_EQ(pairing.controller.status(), "LOOKING FOR THE PHONE");

    pairing.controller.show();  // showing again does not restart the ceremony
    {
        std::lock_guard g(core.lock);
        // Paired now, after grantStarted, unrevoked and an hour from expiry: the first display
        // that qualifies.
        core.displays.push_back(display("new", "New Phone", now(), now() + 3'600'000));
    }
    ASSERT_TRUE(waitFor([&] { return pairing.controller.status() == "DISPLAY CONNECTED"; }));
    // Snapshot after success. One second with no new list requests shows the poll timer has
    // stopped.
    const int lists = core.lists;
    QTest::qWait(1000);
    EXPECT_EQ(core.lists, lists) << "the poll ends once the display is there";
    EXPECT_EQ(core.grants, 1);
    // The server records every request it receives. Each one carried the bearer token and none
    // sent a Content-Type, including the grant POST.
    for (const auto &request : core.server.seen()) {
        EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + token);
        EXPECT_FALSE(request.hasHeader("Content-Type")) << request.target;
    }
}

TEST(DisplayPairing, FailedGrantsEndTheCeremonyWithoutRetrying) {
    struct Case {
        const char *name;
        int status;
        std::string body;
    };
    // Valid body, reused by the cases that fault only the status: 200 where 201 is expected, or
    // 500. The middle case keeps 201 but makes uri a number.
    const std::string good = nlohmann::json{{"uri", grantUri}, {"payload", {{"expires", now() + 120'000}}}}.dump();
    for (const Case &c : {Case{"200 instead of 201", 200, good}, Case{"undecodable body", 201, "{\"uri\": 3}"},
                          Case{"server error", 500, good}}) {
        SCOPED_TRACE(c.name);
        ControlEndpoint core;
        core.grantStatus = c.status;
        core.grantBody = c.body;
        Pairing pairing(core.endpoint());
        pairing.controller.show();
        ASSERT_TRUE(waitFor(
            [&] { return pairing.controller.status() == "PAIRING UNAVAILABLE — CLOSE AND TRY AGAIN"; }));
        // Waits past any quick retry, then shows the window again. One grant and zero list
        // requests prove that neither a failure nor a later show starts another attempt.
        QTest::qWait(900);
        pairing.controller.show();
        EXPECT_EQ(core.grants, 1);
        EXPECT_EQ(core.lists, 0);
        EXPECT_EQ(pairing.controller.status(), "PAIRING UNAVAILABLE — CLOSE AND TRY AGAIN");
    }
}

TEST(DisplayPairing, UnreachableControlEndpointIsUnavailable) {
    // The endpoint is kept after its ControlEndpoint is destroyed, so nothing is expected to
    // answer at that address.
    DisplayEndpoint endpoint;
    {
        ControlEndpoint gone;
        endpoint = gone.endpoint();
    }
    Pairing pairing(endpoint);
    pairing.controller.show();
    EXPECT_TRUE(
        waitFor([&] { return pairing.controller.status() == "PAIRING UNAVAILABLE — CLOSE AND TRY AGAIN"; }));
}

TEST(DisplayPairing, ClosingMidRequestLeavesTheStatusAndEndsTheTasks) {
    ControlEndpoint core;
    core.holdGrants = true;
    Pairing pairing(core.endpoint());
    pairing.controller.show();
    // One counted grant means the request is inside the handler and held, so the close lands
    // mid-request.
    ASSERT_TRUE(waitFor([&] { return core.grants == 1; }));
    pairing.controller.window()->close();
    EXPECT_EQ(pairing.closed, 1);
    core.server.release();  // the grant answers now, to a cancelled task
    QTest::qWait(1500);
    // The late answer changes nothing: the status is still the initial one, no image is set, and
    // no poll starts.
    EXPECT_EQ(pairing.controller.status(), "CREATING ONE-TIME GRANT");
    EXPECT_TRUE(pairing.controller.image().isNull());
    EXPECT_EQ(core.lists, 0);
    EXPECT_EQ(core.grants, 1);
}

TEST(DisplayPairing, GrantIsRefreshedBeforeItExpiresWhileTheWindowIsVisible) {
    ControlEndpoint core;
    // Expiring 3 s out gives a refresh delay of 3000 - 5000, which is floored to 1 s. The body is
    // a fixed string, so every later grant reports this same, soon past, expiry.
    core.grantBody = nlohmann::json{{"uri", grantUri}, {"payload", {{"expires", now() + 3000}}}}.dump();
    Pairing pairing(core.endpoint());
    pairing.controller.show();
    ASSERT_TRUE(waitFor([&] { return pairing.controller.status() == "LOOKING FOR THE PHONE"; }));
    const std::int64_t first = pairing.controller.grantStarted();
    {
        std::lock_guard g(core.lock);
        core.grantDelay = 400ms;  // long enough to see the refresh under way
    }
    // Expiring 3 s from now: refreshed after 1 s.
    ASSERT_TRUE(waitFor([&] { return pairing.controller.status() == "REFRESHING ONE-TIME GRANT"; }, 3s));
    EXPECT_TRUE(waitFor([&] { return core.grants == 2; }));
    ASSERT_TRUE(waitFor([&] { return pairing.controller.status() == "LOOKING FOR THE PHONE"; }));
    // The second grant started no earlier than the 1 s refresh delay after the first.
    EXPECT_GE(pairing.controller.grantStarted() - first, 1000);

    // Hidden (without closing), the due refresh does nothing.
    pairing.controller.window()->hide();
    QTest::qWait(2500);
    EXPECT_EQ(core.grants, 2);
    EXPECT_EQ(pairing.controller.status(), "LOOKING FOR THE PHONE");
}

// Worked cases with now = t: t+120000 gives 120000 - 5000 = 115 s; t+6000 gives exactly the 1 s
// floor; t+6001 gives 1001 ms. Past or minimum expiries floor to 1 s without overflowing.
TEST(DisplayPairing, RefreshDelayIsFiveSecondsBeforeExpiryAndAtLeastOne) {
    constexpr std::int64_t t = 1'700'000'000'000;
    constexpr auto max = std::numeric_limits<std::int64_t>::max(), min = std::numeric_limits<std::int64_t>::min();
    const std::vector<std::pair<std::int64_t, std::chrono::milliseconds>> cases = {
        {t + 3000, 1s}, {t + 120'000, 115s}, {t + 6000, 1s}, {t + 6001, 1001ms}, {t - 50'000, 1s},
        {min, 1s},      {max, std::chrono::milliseconds(max - t - 5000)}};
    for (const auto &[expires, delay] : cases) EXPECT_EQ(grantRefreshDelay(expires, t), delay) << expires;
    // max minus min overflows int64. The expected max - 5000 shows the difference saturates
    // instead of wrapping.
    EXPECT_EQ(grantRefreshDelay(max, min), std::chrono::milliseconds(max - 5000));
}

TEST(DisplayPairing, QrImageCarriesTheCodeWithAQuietZoneTenPixelsAModule) {
    const std::string text = grantUri;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    ASSERT_TRUE(code);
    const QImage image = qrCodeImage(text);
    // A four-module quiet zone on each side. For example, a 33-module code gives 41 modules, so a
    // 410 by 410 image.
    const int modules = code->width + 8;
    ASSERT_EQ(image.size(), QSize(modules * 10, modules * 10));
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x) {
            // Shifts out of the quiet zone. Negative or too-large indices are quiet-zone modules
            // and must be white.
            const int mx = x - 4, my = y - 4;
            const bool inside = mx >= 0 && my >= 0 && mx < code->width && my < code->width;
            // In libqrencode's data array, the low bit of each byte marks a dark module.
            const bool dark = inside && (code->data[my * code->width + mx] & 1);
            // Both corners of the module's square: every pixel of it has the module's colour.
            for (QPoint p : {QPoint(x * 10, y * 10), QPoint(x * 10 + 9, y * 10 + 9)})
                ASSERT_EQ(qGray(image.pixel(p)), dark ? 0 : 255) << "module " << x << "," << y;
        }
    // The length 10 keeps the embedded NUL, which a C string would silently cut off. The call must
    // throw instead of encoding a shorter text.
    EXPECT_THROW(qrCodeImage(std::string("nul\0inside", 10)), DisplayControlError);
    EXPECT_THROW(qrCodeImage(std::string(8000, 'x')), DisplayControlError);  // beyond any QR version
}

// What a phone camera would read: the window as drawn, decoded by zbar.
TEST(DisplayPairing, CodeInTheWindowScansBackToTheGrantUri) {
    // zbarimg is an optional tool, so without it the scan test is skipped rather than failed.
    const QString zbar = QStandardPaths::findExecutable("zbarimg");
    if (zbar.isEmpty()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    ControlEndpoint core;
    Pairing pairing(core.endpoint());
    pairing.controller.show();
    ASSERT_TRUE(waitFor([&] { return pairing.controller.status() == "LOOKING FOR THE PHONE"; }));
    QTemporaryDir dir;
    const QString file = dir.filePath("pairing.png");
    // grab() renders the window as painted, so the scan checks the drawn code, not the generated
    // image.
    ASSERT_TRUE(pairing.controller.window()->grab().save(file));
    QProcess scan;
    // --raw prints only the decoded data, which makes exact comparison with grantUri possible.
    scan.start(zbar, {"--quiet", "--raw", file});
    ASSERT_TRUE(scan.waitForFinished(20'000));
    EXPECT_EQ(scan.readAllStandardOutput().trimmed().toStdString(), grantUri);
}

// The visible alert (the flow shows one at a time).
QMessageBox *visibleAlert() {
    // Returns the first visible message box among the top-level windows. Hidden boxes that have
    // not yet been deleted are skipped.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()) return box;
    return nullptr;
}

struct Alert {
    QString text, informative;
    QStringList buttons;
};

// Reads the alert, then presses the named button.
Alert answer(const QString &press) {
    // A QPointer becomes null if the box is deleted after the click, which the final wait treats
    // the same as hidden.
    QPointer<QMessageBox> box;
    waitFor([&] { return (box = visibleAlert()) != nullptr; });
    // A placeholder text, so the caller's text expectation fails with a readable value.
    if (!box) return {"(no alert)", {}, {}};
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    Alert alert{box->text(), box->informativeText(), {}};
    QAbstractButton *pressed = nullptr;
    for (QAbstractButton *b : box->buttons()) {
        alert.buttons << b->text();
        if (b->text() == press) pressed = b;
    }
    // Qt's own object name for the informative label. Plain text makes a name like "<b>Kitchen</b>
    // Phone" show literally.
    auto *informative = box->findChild<QLabel *>("qt_msgbox_informativelabel");
    EXPECT_TRUE(informative && informative->textFormat() == Qt::PlainText) << "names from phones are never markup";
    EXPECT_TRUE(pressed) << press.toStdString();
    if (pressed) pressed->click();
    waitFor([&] { return !box || !box->isVisible(); });
    // A short pause lets the flow open its next alert before the next answer() looks for one.
    QTest::qWait(50);
    return alert;
}

TEST(DisplayManagement, NoActiveDisplayShowsTheNoneAlert) {
    ControlEndpoint core;
    // Expired and revoked displays are not listed.
    core.displays = {display("a", "Expired Phone", 1000, now() - 1000),
                     display("b", "Revoked Phone", 1000, now() + 3'600'000, now() - 5000)};
    // Runs the whole flow through alerts, which answer() reads and presses from this thread's
    // event loop.
    DisplayPairingController::manage(core.endpoint());
    const Alert alert = answer("Done");
    EXPECT_EQ(alert.text, "No paired Displays");
    EXPECT_EQ(alert.informative, "No active Tarsel Display is trusted by this computer.");
    EXPECT_EQ(alert.buttons, QStringList{"Done"});
    EXPECT_TRUE(core.revoked.empty());
}

TEST(DisplayManagement, RevokeAllRevokesTheListedDisplaysInOrder) {
    ControlEndpoint core;
    // The space and slash in the ids check percent-encoding of revoke paths. The markup in a name
    // checks plain-text display. The expired entry must be neither listed nor revoked.
    core.displays = {display("phone one", "<b>Kitchen</b> Phone", 1000, now() + 3'600'000),
                     display("old", "Expired Phone", 1000, now() - 1),
                     display("tab/2", "Desk Tablet", 2000, now() + 3'600'000)};
    DisplayPairingController::manage(core.endpoint());
    const Alert list = answer("Revoke All");
    EXPECT_EQ(list.text, "Paired Displays");
    // The listed names are joined by newlines in list order, followed by a blank line and the
    // explanation.
    EXPECT_EQ(list.informative, "<b>Kitchen</b> Phone\nDesk Tablet\n\nRevoking removes every listed device. "
                                "You can pair a device again with a fresh QR code.");
    EXPECT_EQ(list.buttons, (QStringList{"Revoke All", "Cancel"}));
    const Alert done = answer("Done");
    EXPECT_EQ(done.text, "Displays Revoked");
    EXPECT_EQ(done.informative, "The listed Displays can no longer read this computer's FIELD.");
    EXPECT_EQ(done.buttons, QStringList{"Done"});
    std::lock_guard g(core.lock);
    EXPECT_EQ(core.revoked, (std::vector<std::string>{"/v1/displays/phone%20one", "/v1/displays/tab%2F2"}));
}

TEST(DisplayManagement, CancelRevokesNothing) {
    ControlEndpoint core;
    core.displays = {display("a", "Phone", 1000, now() + 3'600'000)};
    DisplayPairingController::manage(core.endpoint());
    EXPECT_EQ(answer("Cancel").text, "Paired Displays");
    QTest::qWait(300);
    EXPECT_EQ(visibleAlert(), nullptr);
    EXPECT_TRUE(core.revoked.empty());
}

TEST(DisplayManagement, FailuresShowCouldNotManage) {
    const QString unavailable = "Tarsel Core is not available. Wait for it to finish starting, then try again.";
    {
        SCOPED_TRACE("the list fails");
        ControlEndpoint core;
        // The list request fails, so the flow goes straight to the failure alert and never shows a
        // list.
        core.displaysStatus = 500;
        DisplayPairingController::manage(core.endpoint());
        const Alert alert = answer("Done");
        EXPECT_EQ(alert.text, "Could Not Manage Displays");
        EXPECT_EQ(alert.informative, unavailable);
    }
    {
        SCOPED_TRACE("a revoke fails: the rest are not tried");
        ControlEndpoint core;
        core.displays = {display("a", "Phone", 1000, now() + 3'600'000), display("b", "Pad", 1000, now() + 3'600'000)};
        // The first revoke answers 404. Only one recorded target proves the flow stops at the
        // first failure.
        core.failRevokeOf = "/v1/displays/a";
        DisplayPairingController::manage(core.endpoint());
        answer("Revoke All");
        const Alert alert = answer("Done");
        EXPECT_EQ(alert.text, "Could Not Manage Displays");
        EXPECT_EQ(alert.informative, unavailable);
        std::lock_guard g(core.lock);
        EXPECT_EQ(core.revoked, std::vector<std::string>{"/v1/displays/a"});
    }
}

// The controller attached to a Core on loopback whose discovery file carries a
// display record: the advertisement follows the Core, and pairing opens once.
TEST(DisplayWiring, TheAttachedCoresDisplayRecordAdvertisesAndOpensPairing) {
    QTemporaryDir dir;
    ControlEndpoint core;
    const std::string store = dir.filePath("events.db").toStdString();
    // The discovery file sits beside the store path with ".core.json" appended. Only controlUrl
    // varies between calls, so the record can be made to point away from the attached Core.
    auto writeDiscovery = [&](const std::string &controlUrl) {
        std::ofstream(store + ".core.json")
            << nlohmann::json{{"pid", ::getpid()},
                              {"url", core.server.base()},
                              {"display",
                               {{"protocol", 1}, {"landscape", 1}, {"coreId", "wiring-core-id"}, {"caPin", "pin"},
                                {"port", 7443}, {"controlUrl", controlUrl}, {"controlToken", token}}}}
                   .dump();
    };
    writeDiscovery(core.server.base());
    // Points the app at the temporary store and log. Both are unset after the block, once the app
    // has been destroyed.
    setenv("TARSEL_STORE", store.c_str(), 1);
    setenv("TARSEL_LOG", dir.filePath("core.log").toUtf8().constData(), 1);

    {
        AppDelegate app(CommandLine::parse({"tarsel", "--core-url", QString::fromStdString(core.server.base())}));
        ASSERT_FALSE(app.launch());
        // The advertisement appears once the app has attached and read the display record, which
        // may take up to 15 s.
        ASSERT_TRUE(waitFor([&] { return app.displayAdvertisement() != nullptr; }, 15s));

        app.addDisplay();
        QPointer<DisplayPairingController> pairing = app.displayPairing();
        ASSERT_TRUE(pairing);
        EXPECT_TRUE(pairing->window()->isVisible());
        ASSERT_TRUE(waitFor([&] { return pairing->status() == "LOOKING FOR THE PHONE"; }));
        // A second addDisplay keeps the same controller and sends no second grant.
        app.addDisplay();  // the open window comes to the front; no second ceremony
        EXPECT_EQ(app.displayPairing(), pairing);
        EXPECT_EQ(core.grants, 1);

        pairing->window()->close();
        // The app forgets the controller at once on close. The object itself is deleted later,
        // which the QPointer reports.
        EXPECT_EQ(app.displayPairing(), nullptr);
        EXPECT_TRUE(waitFor([&] { return pairing.isNull(); }));

        // A record whose control endpoint is not the attached Core's is not used.
        writeDiscovery("http://127.0.0.1:" + std::to_string(core.server.port() + 1));
        for (auto action : {&AppDelegate::addDisplay, &AppDelegate::manageDisplays}) {
            (app.*action)();
            const Alert alert = answer("OK");
            EXPECT_EQ(alert.text, "Display delivery is not available");
            EXPECT_EQ(alert.informative, "Wait for Tarsel Core to finish starting, then try again.");
        }
        EXPECT_EQ(app.displayPairing(), nullptr);
    }
    unsetenv("TARSEL_STORE");
    unsetenv("TARSEL_LOG");
}

TEST(DisplayEndpointMatch, RecordMustBelongToTheAttachedCore) {
    struct Case {
        const char *control, *core;
        bool serves;
    };
    for (const Case &c : {Case{"http://127.0.0.1:5270", "http://127.0.0.1:5270", true},
                          Case{"http://127.0.0.1:5270", "http://localhost:5270/", true},
                          Case{"http://127.0.0.1:5270", "http://127.0.0.1:5271", false},
                          Case{"http://192.0.2.9:5270", "http://127.0.0.1:5270", false},
                          Case{"https://127.0.0.1:5270", "http://127.0.0.1:5270", false},
                          Case{"not a url", "http://127.0.0.1:5270", false},
                          Case{"", "http://127.0.0.1:5270", false}}) {
        DisplayEndpoint endpoint{1, 1, "id", "pin", 7443, c.control, token};
        EXPECT_EQ(endpointServes(endpoint, c.core), c.serves) << c.control << " vs " << c.core;
    }
}

}  // namespace
}  // namespace tarsel
