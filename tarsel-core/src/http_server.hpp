#pragma once
// The Core's HTTP face on 127.0.0.1. A loopback port is reachable from any web page
// the user opens and from every other account on the machine, so a request is answered
// only when it comes from a process of the user who runs the Core (the socket's owner,
// from the kernel's connection table), names this address as its Host (which a
// DNS-rebinding page cannot), and, for "/api/*", carries the "X-Tarsel-Client" header
// (which a cross-site page cannot send without a preflight we never grant); anything
// else is answered 403. The display control endpoint ("/v1/*") needs the bearer token of
// the discovery file's "display" record instead of the header (401 without it). No route
// but "POST /v1/frames" (one frame, at most 256 KB) takes a body: one is refused with
// 413 before a byte of it is read.
//
// One thread of its own accepts connections and gathers each request's headers, with a
// deadline, so slow or idle connections hold no worker; a complete request goes to a
// pool that grows while every thread is busy, and "/api/health" to a pool of its own,
// so neither collects nor slow readers ever keep it waiting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_service.hpp"

namespace httplib {
struct Response;
}

namespace tarsel::core {

class Displays;

// An Answer as the response to an HTTP request (never cached).
void writeAnswer(httplib::Response &res, const Answer &a);

class HttpServer {
public:
    // `displays`, when given, is served on "/v1" and outlives the server.
    explicit HttpServer(CoreService &service, Displays *displays = nullptr);
    ~HttpServer();

    // How long a request's headers may take to arrive, and an idle connection to stay.
    void setHeaderDeadline(std::chrono::milliseconds deadline) { headerDeadline_ = deadline; }
    // Binds 127.0.0.1 on `port` (0: an ephemeral one). Returns the port, or -1.
    int bind(int port);
    // Serves on threads of its own until stop().
    void start();
    void stop();
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

    struct Connection;
    class Impl;

private:
    void front();
    void dispatch(std::unique_ptr<Connection> c);
    void serve(std::unique_ptr<Connection> c);

    CoreService &service_;
    Displays *displays_;
    std::unique_ptr<Impl> impl_;
    std::thread front_;
    int listenFd_ = -1, wakeFd_ = -1;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::chrono::milliseconds headerDeadline_{5000};
    std::mutex returnedMutex_;
    std::vector<std::unique_ptr<Connection>> returned_;  // served connections going back to the front
};

}  // namespace tarsel::core
