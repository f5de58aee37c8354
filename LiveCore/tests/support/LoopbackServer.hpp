#pragma once
// A real HTTP server on 127.0.0.1 at a free port, for tests of the Core link.
// Routes are installed before it starts; every request it receives is recorded
// (raw target and headers) before its handler runs. Handlers that must hang can wait
// on `held()`, which the destructor releases so the server always stops.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarsel::testing {

struct SeenRequest {
    std::string target;  // path and query exactly as sent
    std::string path;
    httplib::Headers headers;

    bool hasHeader(const std::string &name) const { return headers.find(name) != headers.end(); }
    std::string header(const std::string &name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

class LoopbackServer {
public:
    // `host` is "127.0.0.1" or "::1"; port() is -1 when it could not be bound.
    explicit LoopbackServer(const std::function<void(httplib::Server &, LoopbackServer &)> &routes,
                            std::string host = "127.0.0.1")
        : host_(std::move(host)) {
        server_.set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &) {
            std::lock_guard lock(mutex_);
            seen_.push_back({request.target, request.path, request.headers});
            seenChanged_.notify_all();
            return httplib::Server::HandlerResponse::Unhandled;
        });
        routes(server_, *this);
        port_ = server_.bind_to_any_port(host_);
        if (port_ < 0) return;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~LoopbackServer() {
        release();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    int port() const { return port_; }
    std::string base() const {
        std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
        return "http://" + host + ":" + std::to_string(port_);
    }

    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Waits until at least `count` requests have arrived.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return seenChanged_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
    }

    // For handlers that must not answer: blocks until the test ends (or `limit`).
    void held(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, limit, [&] { return releasedFlag_; });
    }

    void release() {
        std::lock_guard lock(mutex_);
        releasedFlag_ = true;
        released_.notify_all();
    }

private:
    std::string host_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable seenChanged_;
    std::condition_variable released_;
    bool releasedFlag_ = false;
    std::vector<SeenRequest> seen_;
};

}  // namespace tarsel::testing
