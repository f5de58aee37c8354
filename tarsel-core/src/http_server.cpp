#include "http_server.hpp"

#include <httplib.h>

#include <charconv>

namespace tarsel::core {

namespace {

void send(httplib::Response &res, const Answer &a) {
    res.status = a.status;
    res.set_content(a.body, a.contentType.c_str());
    res.set_header("Cache-Control", "no-store");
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

bool parseMs(const std::string &text, std::int64_t &out) {
    if (text.empty()) return false;
    const char *b = text.data(), *e = text.data() + text.size();
    auto r = std::from_chars(b, e, out);
    return r.ec == std::errc() && r.ptr == e;
}

}  // namespace

HttpServer::HttpServer(CoreService &service) : service_(service), server_(std::make_unique<httplib::Server>()) {
    auto &s = *server_;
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
