#include "http_server.hpp"

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tarsel::core {

namespace {

void send(httplib::Response &res, const Answer &a) {
    res.status = a.status;
    res.set_header("Cache-Control", "no-store");
    if (!a.stream) {
        res.set_content(a.body, a.contentType.c_str());
        return;
    }
    res.set_chunked_content_provider(a.contentType, [stream = a.stream](std::size_t, httplib::DataSink &sink) {
        std::string piece;
        const bool more = stream(piece);
        if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
        if (!more) sink.done();
        return true;
    });
}

void refuse(httplib::Response &res, int status, const std::string &text) {
    res.status = status;
    std::string body = "{\"error\":\"";
    for (char c : text) {
        if (c == '"' || c == '\\') body += '\\';
        body += c;
    }
    body += "\"}";
    res.set_content(body, "application/json");
}

// The library's own pool has a fixed number of threads: a handful of collects waiting
// for the one that runs, or idle keep-alive connections, would leave a health request
// queued behind them. This one starts a thread whenever no thread is free (up to a
// generous bound) and keeps it for later connections.
class GrowingPool : public httplib::TaskQueue {
public:
    static constexpr std::size_t kMaxThreads = 64;
    explicit GrowingPool(std::size_t initial) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < initial; ++i) threads_.emplace_back([this] { work(); });
    }
    ~GrowingPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(fn));
            if (idle_ < jobs_.size() && threads_.size() < kMaxThreads) threads_.emplace_back([this] { work(); });
        }
        cv_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        // No thread is added once stopping, so the list is stable here.
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                --idle_;
                if (jobs_.empty()) return;  // stopping, and nothing left to serve
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

bool parseMs(const std::string &text, std::int64_t &out) {
    if (text.empty()) return false;
    const char *b = text.data(), *e = text.data() + text.size();
    auto r = std::from_chars(b, e, out);
    return r.ec == std::errc() && r.ptr == e;
}

}  // namespace

HttpServer::HttpServer(CoreService &service) : service_(service), server_(std::make_unique<httplib::Server>()) {
    auto &s = *server_;
    s.new_task_queue = [] { return new GrowingPool(4); };
    // The library's default also sets SO_REUSEPORT, which would let a second process
    // bind the same port and take a share of our connections; a port is ours alone.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        const std::string host = req.get_header_value("Host");
        if (host != "127.0.0.1:" + std::to_string(port_)) {
            refuse(res, 403, "this Core answers only requests addressed to 127.0.0.1:" + std::to_string(port_));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.path.rfind("/api/", 0) == 0 && !req.has_header("X-Tarsel-Client")) {
            refuse(res, 403, "requests to the Core's API carry the X-Tarsel-Client header");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/api/health", [this](const httplib::Request &, httplib::Response &res) { send(res, service_.health()); });
    s.Get("/api/collect", [this](const httplib::Request &req, httplib::Response &res) {
        std::int64_t from = 0, to = 0;
        if (!parseMs(req.get_param_value("from"), from) || !parseMs(req.get_param_value("to"), to) || from < 0 ||
            from > to)
            return refuse(res, 400, "collect needs from and to, milliseconds since 1970, from not after to");
        send(res, service_.collect(from, to));
    });
    s.Get("/api/landscape", [this](const httplib::Request &req, httplib::Response &res) {
        if (req.has_param("window") && req.get_param_value("window") != "live")
            return refuse(res, 400, "the only landscape window is live");
        send(res, service_.landscape());
    });
    s.Get("/api/today", [this](const httplib::Request &, httplib::Response &res) { send(res, service_.today()); });
    s.Get("/api/log", [this](const httplib::Request &, httplib::Response &res) { send(res, service_.log()); });
    s.Get("/api/inspect", [this](const httplib::Request &req, httplib::Response &res) {
        send(res, service_.inspect(req.get_param_value("kind"), req.get_param_value("id")));
    });
    s.Get("/api/sources", [this](const httplib::Request &, httplib::Response &res) { send(res, service_.sources()); });
    s.Get("/api/activity", [](const httplib::Request &, httplib::Response &res) {
        refuse(res, 404, "activity readings are not served by this Core");
    });
    s.Get("/", [this](const httplib::Request &, httplib::Response &res) { send(res, service_.page()); });
    s.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) refuse(res, res.status, "not found");
    });
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(int port) {
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    return port_;
}

void HttpServer::start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void HttpServer::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace tarsel::core
