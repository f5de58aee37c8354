/*
 * Test helpers for the supervisor. ScratchDir makes a unique temporary directory and removes it,
 * with everything in it, when destroyed. freePort asks the kernel for a loopback port and releases
 * it at once. readText and writeText move whole files as raw bytes, and healthBody builds a JSON
 * health reply that reports everything as ok. LoopbackServer binds in its constructor, serves only
 * after run(), and stops on destruction; fakeCore names an executable under a directory fixed at
 * build time.
 */
#pragma once
// Shared pieces of the supervisor's tests: a scratch directory, free loopback ports,
// in-process loopback servers and the stand-in Core program.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace tarsel::testing {

class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a mutable buffer rather than
        // a const string.
        std::string pattern = (std::filesystem::temp_directory_path() / "tarsel-sv-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        // The error_code overload keeps the destructor from throwing; a failed removal is silently
        // left behind.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A port nothing listens on at the moment (the kernel's pick, released at once).
inline int freePort() {
    // Binding a zeroed address gives port 0, which lets the kernel choose; getsockname reads the
    // chosen port back. Once the socket is closed, anything may take that port before the test
    // binds it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline std::string readText(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses stop this being parsed as a function declaration. A missing file gives
    // an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeText(const std::filesystem::path &path, const std::string &text) {
    // The temporary stream truncates an existing file and closes when the statement ends.
    std::ofstream(path, std::ios::binary) << text;
}

// Only pid, version and contract vary per test; the health block always reports ok, no failing
// sources and no errors.
inline nlohmann::json healthBody(int pid, const std::string &version = "test-core 2",
                                 nlohmann::json contract = {{"tarsel.landscape", 1}}) {
    return {{"pid", pid},
            {"version", version},
            {"contract", std::move(contract)},
            {"health",
             {{"ok", true},
              {"failingSources", nlohmann::json::array()},
              {"errors", nlohmann::json::object()},
              {"store", {{"ok", true}}},
              {"os", {{"running", true}}}}}};
}

// An httplib server on a loopback host, serving on its own thread until destroyed.
class LoopbackServer {
public:
    // Port 0 lets the kernel choose a port. An explicit port becomes -1 if it cannot be bound, and
    // both failures throw, so a constructed server always has a positive port.
    explicit LoopbackServer(std::string host = "127.0.0.1", int port = 0) : host_(std::move(host)) {
        if (port == 0)
            port_ = server_.bind_to_any_port(host_);
        else
            port_ = server_.bind_to_port(host_, port) ? port : -1;
        if (port_ <= 0) throw std::runtime_error("could not bind " + host_);
    }
    ~LoopbackServer() { stop(); }

    httplib::Server &server() { return server_; }
    // Waits until the listener is running, so a test can send requests as soon as run() returns.
    void run() {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Can run twice, once explicitly and once from the destructor; the thread is joined only while
    // it is joinable.
    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string url() const {
        return "http://" + (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
               std::to_string(port_);
    }

private:
    std::string host_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
};

inline std::filesystem::path fakeCore() {
    return std::filesystem::path(TARSEL_FAKES_DIR) / "fake_supervised_core";
}

}  // namespace tarsel::testing
