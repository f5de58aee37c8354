// A phone display paired as a user pairs one: the real app and its bundled Core on the
// demonstration day under an Xvfb server of the test's own; the QR code read off the
// screen with zbarimg; a real browser (headless Chromium, which checks the certificate
// against the pin in the code) pairs through it and draws the FIELD the app posts.
#include <gtest/gtest.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/Desktop.hpp"

using namespace tarsel::testing;
using namespace std::chrono_literals;

namespace {

bool installed(const char *program) { return std::filesystem::exists(program); }

// The text of the QR code on the screen, once one is there.
std::string scanScreen(const Xvfb &x, const std::filesystem::path &shot, std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        std::string text;
        if (x.screen().save(QString::fromStdString(shot.string())) &&
            runTool("/usr/bin/zbarimg", {"--raw", "-q", shot.string()}, {}, 20s, &text) && !text.empty()) {
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            return text;
        }
        std::this_thread::sleep_for(500ms);
    }
    return {};
}

// The value of `key` in the uri's fragment ("#grant=…&pin=…").
std::string fragmentValue(const std::string &uri, const std::string &key) {
    std::smatch m;
    return std::regex_search(uri, m, std::regex("[#&]" + key + "=([^&]*)")) ? m[1].str() : std::string();
}

// The pin travels base64url-encoded; the browser's pin list takes plain base64.
std::string plainBase64(std::string pin) {
    for (char &c : pin) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (pin.size() % 4) pin += '=';
    return pin;
}

}  // namespace

TEST(DisplayEndToEnd, ABrowserPairsFromTheQRCodeOnScreenAndDrawsTheFieldTheAppPosts) {
    for (const char *tool : {"/usr/bin/chromium", "/usr/bin/zbarimg"})
        if (!installed(tool)) GTEST_SKIP() << tool << " is not installed";
    TempHome home;
    std::filesystem::create_directories(home.root / "framebuffer");
    Xvfb x(home.root / "framebuffer");
    auto env = home.environment(x.display());
    env["TARSEL_CORE_DEMO"] = "1";
    env["TARSEL_LOG"] = home.log.string();
    AppRun app({"--add-display"}, env);
    ASSERT_TRUE(waitForFileText(home.log, "display pairing: LOOKING FOR THE PHONE", 120s))
        << app.output() << readText(home.log);

    const std::string uri = scanScreen(x, home.root / "screen.png", 30s);
    ASSERT_EQ(uri.rfind("https://", 0), 0u) << "the QR code: " << uri;
    const std::string pin = fragmentValue(uri, "pin");
    ASSERT_FALSE(pin.empty()) << uri;
    ASSERT_FALSE(fragmentValue(uri, "grant").empty()) << uri;

    // Virtual time stands still while the page's frame request waits, so the budget is
    // spent only once frames flow: the app posts them after it sees the display connect.
    std::string dom;
    runTool("/usr/bin/chromium",
            {"--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + (home.root / "browser").string(),
             "--ignore-certificate-errors-spki-list=" + plainBase64(pin), "--virtual-time-budget=8000", "--dump-dom",
             uri},
            env, 120s, &dom);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom, m, std::regex("<body([^>]*)>"))) << dom.substr(0, 2000);
    const std::string body = m[1];
    auto attribute = [&](const std::string &name) {
        std::smatch a;
        return std::regex_search(body, a, std::regex(name + "=\"([^\"]*)\"")) ? a[1].str() : std::string();
    };
    EXPECT_EQ(attribute("data-paired"), "true") << body;
    EXPECT_GT(std::atoi(attribute("data-rows").c_str()), 0) << body;
    EXPECT_GE(std::atoi(attribute("data-seq").c_str()), 1) << body;
    EXPECT_NE(dom.find("FIELD"), std::string::npos) << "the state line";
    // What reached the phone names nothing of the demonstration's day.
    for (const char *name : {"studio", "build-server", "travel-laptop", "atlas-api", "billing", home.root.c_str()})
        EXPECT_EQ(dom.find(name), std::string::npos) << name;

    EXPECT_TRUE(waitForFileText(home.log, "display pairing: DISPLAY CONNECTED", 15s)) << readText(home.log);
    const std::string log = readText(home.log);
    EXPECT_EQ(log.find("display frames:"), std::string::npos) << log;
}
