// The frame uplink against a real HTTP server on loopback playing the Core's display
// control endpoint, with a real engine (lavapipe) behind a presenter held as if the
// window were hidden: frames flow only while a display is connected, at most four a
// second, each a residual projection with the headline and nothing that names anything.
#include <gtest/gtest.h>

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "displays/DisplayFrameUplink.hpp"
#include "engine/FieldEngine.hpp"
#include "labels/Annotations.hpp"
#include "present/DrawableRing.hpp"
#include "present/FieldPresenter.hpp"
#include "present/RenderThread.hpp"
#include "present/ViewDisplayLinkDriver.hpp"
#include "support/LoopbackServer.hpp"

using namespace tarsel;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const std::string token = "control-token-5f1c9a0e7b3d4c21";

std::string busyDay() {
    std::ifstream in(std::string(std::getenv("TARSEL_FIXTURES")) + "/busy-day.landscape.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every id, name and label of the fixture long enough to be found by accident never.
std::vector<std::string> namesIn(const std::string &document) {
    std::vector<std::string> names;
    const Json landscape = Json::parse(document).at("landscape");
    for (const auto &[kind, items] : landscape.items()) {
        if (!items.is_array()) continue;
        for (const auto &item : items)
            for (const auto &[key, value] : item.items())
                if (value.is_string() && key != "kind" && key != "status" && value.get<std::string>().size() >= 4)
                    names.push_back(value.get<std::string>());
    }
    return names;
}

// The Core's side: the paired displays ("connected" as the test says) and the frames,
// recorded with their arrival times; both ask for the bearer token.
class FakeCore {
public:
    FakeCore()
        : server([this](httplib::Server &s, tarsel::testing::LoopbackServer &) {
              auto authorised = [](const httplib::Request &request, httplib::Response &response) {
                  if (request.get_header_value("Authorization") == "Bearer " + token) return true;
                  response.status = 401;
                  return false;
              };
              s.Get("/v1/displays", [this, authorised](const httplib::Request &request, httplib::Response &response) {
                  if (!authorised(request, response)) return;
                  ++polls;
                  Json display = {{"deviceId", "device-1"}, {"name", "Pocket"}, {"pairedAt", 1}, {"expiresAt", 2},
                                  {"connected", connected.load()}};
                  response.set_content(Json{{"displays", {display}}}.dump(), "application/json");
              });
              s.Post("/v1/frames", [this, authorised](const httplib::Request &request, httplib::Response &response) {
                  if (!authorised(request, response)) return;
                  size_t seq = 0;
                  {
                      std::lock_guard guard(lock);
                      frames.push_back({std::chrono::steady_clock::now(), request.body,
                                        request.get_header_value("Content-Type")});
                      seq = frames.size();
                  }
                  response.status = 202;
                  response.set_content(Json{{"seq", seq}, {"connected", connected ? 1 : 0}}.dump(),
                                       "application/json");
              });
          }) {}

    DisplayEndpoint endpoint(std::string withToken = token) const {
        return {1, 1, "core-1", "pin", 7443, server.base(), std::move(withToken)};
    }

    struct Frame {
        std::chrono::steady_clock::time_point at;
        std::string body;
        std::string contentType;
    };
    std::vector<Frame> received() {
        std::lock_guard guard(lock);
        return frames;
    }
    size_t count() {
        std::lock_guard guard(lock);
        return frames.size();
    }

    std::atomic<bool> connected{false};
    std::atomic<int> polls{0};
    std::mutex lock;
    std::vector<Frame> frames;
    tarsel::testing::LoopbackServer server;
};

template <class F>
bool waitFor(F condition, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class UplinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        document = new std::string(busyDay());
        engine = new FieldEngine(320, 200);
        engine->setLandscape(*document);
    }
    static void TearDownTestSuite() {
        delete engine;
        delete document;
    }

    void SetUp() override {
        thread.startAndWait();
        presenter = std::make_unique<FieldPresenter>(*engine, std::make_unique<ViewDisplayLinkDriver>(ring), thread,
                                                     ring, Pacing::linkRate);
        presenter->setDrawableSize(320, 200);
        presenter->start(60);
        presenter->setHeld(true, "hidden");  // the window is away: only a remote viewer draws
    }
    void TearDown() override {
        uplink.reset();
        thread.performAndWait([this] { presenter.reset(); });
    }

    void makeUplink(DisplayEndpoint endpoint) {
        uplink = std::make_unique<DisplayFrameUplink>(std::move(endpoint), *engine, *presenter,
                                                      [this](const std::string &line) {
                                                          std::lock_guard guard(logLock);
                                                          log.push_back(line);
                                                      });
    }
    bool remoteViewer() {
        bool attached = false;
        thread.performAndWait([&] { attached = presenter->remoteViewer(); });
        return attached;
    }

    static inline FieldEngine *engine = nullptr;
    static inline std::string *document = nullptr;
    DrawableRing ring{*engine};
    RenderThread thread;
    std::unique_ptr<FieldPresenter> presenter;
    FakeCore core;
    std::mutex logLock;
    std::vector<std::string> log;
    std::unique_ptr<DisplayFrameUplink> uplink;
};

}  // namespace

TEST_F(UplinkTest, PostsResidualFramesWithThePrivateHeadlineOnlyWhileADisplayIsConnected) {
    const Annotations privateWords(*document, true);
    ASSERT_FALSE(privateWords.replacements().empty());
    const std::string machine = privateWords.replacements().front().first;
    FeedReading reading;
    reading.spans = {{"FIELD — LIVE · SOURCE FAILING — ", false}, {machine, true}};
    reading.strong = true;
    const DisplayText displayText = [&](const QString &text) { return privateWords.displayed(text); };

    makeUplink(core.endpoint());
    uplink->setHeadline(reading, displayText);

    // Nobody connected: the list is read, nothing is posted and the held FIELD stays still.
    ASSERT_TRUE(waitFor([&] { return core.polls >= 1; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(core.count(), 0u);
    EXPECT_FALSE(remoteViewer());

    // Connected: the held FIELD draws for the display alone; then, released, it draws at
    // the display link's pace and the posts still keep to four a second.
    core.connected = true;
    ASSERT_TRUE(waitFor([&] { return core.count() >= 8; })) << core.count();
    EXPECT_EQ(uplink->connected(), 1);
    EXPECT_TRUE(remoteViewer());
    presenter->setHeld(false, "hidden");
    const size_t held = core.count();
    ASSERT_TRUE(waitFor([&] { return core.count() >= held + 10; })) << core.count();

    const auto frames = core.received();
    // Arrival times carry each export's own jitter, hence a little room above four.
    for (auto [from, to] : {std::pair<size_t, size_t>{0, held - 1}, {held, frames.size() - 1}}) {
        const double span = std::chrono::duration<double>(frames[to].at - frames[from].at).count();
        EXPECT_LE((to - from) / span, 4.5) << to - from + 1 << " frames in " << span << " s";
    }
    const std::vector<std::string> names = namesIn(*document);
    ASSERT_FALSE(names.empty());
    for (const auto &frame : frames) {
        EXPECT_EQ(frame.contentType, "application/json");
        const Json body = Json::parse(frame.body);
        EXPECT_EQ(body.size(), 3u) << frame.body.substr(0, 200);
        const QByteArray residual = QByteArray::fromBase64(QByteArray::fromStdString(body.at("residual")),
                                                           QByteArray::AbortOnBase64DecodingErrors);
        EXPECT_TRUE(residual.startsWith("TSLR"));
        EXPECT_EQ(body.at("headline"),
                  (Json::array({{{"text", "FIELD — LIVE · SOURCE FAILING — "}, {"failed", false}},
                                {{"text", privateWords.displayed(machine)}, {"failed", true}}})));
        EXPECT_EQ(body.at("strong"), true);
        // Drawing data only: no id, name or label of the landscape, in the JSON or the bytes.
        for (const auto &name : names) {
            EXPECT_EQ(frame.body.find(name), std::string::npos) << name;
            EXPECT_FALSE(residual.contains(QByteArray::fromStdString(name))) << name;
        }
    }
    EXPECT_NE(privateWords.displayed(machine), machine);

    // The display goes: the next answer says so, and frames stop.
    core.connected = false;
    ASSERT_TRUE(waitFor([&] { return uplink->connected() == 0; }));
    const size_t after = core.count();
    std::this_thread::sleep_for(1200ms);
    EXPECT_LE(core.count(), after + 1);  // at most one already on its way
    EXPECT_FALSE(remoteViewer());
    std::lock_guard guard(logLock);
    EXPECT_TRUE(log.empty()) << log.front();
}

TEST_F(UplinkTest, AFailingEndpointIsLoggedOnceWithoutItsToken) {
    const std::string wrong = "wrong-token-0123456789abcdef";
    makeUplink(core.endpoint(wrong));
    // Two polls, 2 s apart, both refused.
    ASSERT_TRUE(waitFor([&] { return core.server.seen().size() >= 2; }, 6s));
    uplink.reset();
    EXPECT_EQ(core.count(), 0u);
    std::lock_guard guard(logLock);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("/v1/displays"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("401"), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find(wrong), std::string::npos);
}
