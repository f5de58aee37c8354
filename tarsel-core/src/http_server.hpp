#pragma once
// The Core's HTTP face on 127.0.0.1. A loopback port is reachable from any web page
// the user opens, so every request must name this address as its Host (which a
// DNS-rebinding page cannot), and "/api/*" also needs the "X-Tarsel-Client" header
// (which a cross-site page cannot send without a preflight we never grant); anything
// else is answered 403. Connections run on a pool of threads that grows while every
// thread is busy, so collects that wait on each other (or idle keep-alive connections)
// never keep "/api/health" waiting.
#include <memory>
#include <string>
#include <thread>

#include "core_service.hpp"

namespace httplib {
class Server;
}

namespace tarsel::core {

class HttpServer {
public:
    explicit HttpServer(CoreService &service);
    ~HttpServer();

    // Binds 127.0.0.1 on `port` (0: an ephemeral one). Returns the port, or -1.
    int bind(int port);
    // Serves on a thread of its own until stop().
    void start();
    void stop();
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    CoreService &service_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
};

}  // namespace tarsel::core
