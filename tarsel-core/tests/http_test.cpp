// The loopback server in process, spoken to over real sockets: what it reads before
// answering, and that no other connection can keep the health answer waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "TestSupport.hpp"
#include "core_service.hpp"
#include "http_server.hpp"
#include "socket_owner.hpp"

using namespace tarsel::core;
using coretest::TempDir;

namespace {

// Declaring service before server, which takes a reference to it, means the server is destroyed
// first. A nonzero headerDeadlineMs replaces the server's header deadline; zero leaves the
// deadline as the server sets it.
struct Served {
    TempDir dir;
    std::unique_ptr<CoreService> service;
    std::unique_ptr<HttpServer> server;
    int port = -1;
    explicit Served(int headerDeadlineMs = 0) {
        CoreConfig c;
        c.storePath = dir / "events.db";
        c.claudeRoots = {dir / "claude"};
        c.codexHomes = {dir / "codex"};
        c.host = {"m-host", "host", "desktop", false};
        service = std::make_unique<CoreService>(c, std::make_unique<Store>(c.storePath));
        server = std::make_unique<HttpServer>(*service);
        if (headerDeadlineMs) server->setHeaderDeadline(std::chrono::milliseconds(headerDeadlineMs));
        // Port 0 lets the system choose a free port; bind returns the port it chose, and host()
        // and every connection use it.
        port = server->bind(0);
        server->start();
    }
    // The tests send this as the Host header; a request naming any other host gets 403.
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// A raw connection to the server, for requests no well-behaved client would send.
struct Raw {
    int fd = -1;
    // If connect fails, fd stays -1, so send returns false and the destructor closes nothing.
    explicit Raw(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Raw() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const std::string &text) const {
        // Returns true only when every byte goes out in one call. MSG_NOSIGNAL turns a write to a
        // connection the server closed into an error return, instead of a SIGPIPE that would end
        // the test process.
        return fd >= 0 && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // What the server sent within `ms`, up to its closing or the end of the wait.
    std::string receive(int ms) const {
        std::string out;
        // The deadline is fixed once, and each poll waits only for what is left of it, so several
        // partial reads never add up past `ms`.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero means the server closed the connection, and a negative value means an error;
            // either way the text received so far is returned.
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            // Reading stops at the blank line that ends the headers, because the tests only need
            // the status line; any body may be cut short.
            if (out.find("\r\n\r\n") != std::string::npos) break;
        }
        return out;
    }
    // Whether the server has closed this connection (within `ms`).
    bool closedWithin(int ms) const {
        pollfd p{fd, POLLIN, 0};
        // If nothing is readable within `ms`, the connection is still open.
        if (::poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        // Drains what is buffered without blocking. A zero read is the server closing, EAGAIN
        // means the data is used up and the connection is alive, and any other error, such as a
        // reset, counts as closed.
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN;
        }
    }
};

// Returns 0 for anything not starting with "HTTP/1.1 ", including the empty text of a wait that
// timed out; rfind at position 0 is a prefix test. For "HTTP/1.1 413 Payload Too Large", atoi
// reads 413 and stops at the space.
int statusOf(const std::string &response) {
    if (response.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(response.c_str() + 9);
}

// No body ever follows the headers, so the 413 must be decided from the headers alone. A server
// that tried to read the body would send nothing within 3 s, and statusOf would give 0.
TEST(HttpServerTest, ABodyNoRouteTakesIsRefusedWith413BeforeItIsRead) {
    Served s;
    struct Case {
        const char *name;
        std::string request;
    } cases[] = {
        {"half a gigabyte to the page", "POST / HTTP/1.1\r\nHost: " + s.host() + "\r\nContent-Length: 536870912\r\n\r\n"},
        {"a body with an API request",
         "GET /api/health HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Tarsel-Client: t\r\nContent-Length: 1000000000\r\n\r\n"},
        {"a chunked body", "POST /api/collect HTTP/1.1\r\nHost: " + s.host() +
                               "\r\nX-Tarsel-Client: t\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Raw conn(s.port);
        ASSERT_TRUE(conn.send(c.request));  // the headers alone: the body never comes
        const std::string answer = conn.receive(3000);
        EXPECT_EQ(statusOf(answer), 413) << answer;
    }
    // A body to another address is refused for the address first.
    Raw conn(s.port);
    // With a foreign Host and an oversized length together the answer is 403, so the address is
    // judged before the body's size.
    ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 536870912\r\n\r\n"));
    EXPECT_EQ(statusOf(conn.receive(3000)), 403);
}

TEST(HttpServerTest, HealthAnswersWhileAHundredSlowClientsHoldConnections) {
    Served s;
    std::vector<std::unique_ptr<Raw>> slow;
    // Each slow client sends half a request line and then stays silent, holding its connection
    // until the Raw objects are destroyed at the end of the test.
    for (int i = 0; i < 100; ++i) {
        slow.push_back(std::make_unique<Raw>(s.port));
        ASSERT_TRUE(slow.back()->send("GET /api/health HTTP/1.1\r\nHo"));  // and then nothing for a while
    }
    // Gives the server time to accept all hundred connections before the health request arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Raw health(s.port);
    ASSERT_TRUE(health.send("GET /api/health HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Tarsel-Client: t\r\n\r\n"));
    EXPECT_EQ(statusOf(health.receive(3000)), 200);
}

TEST(HttpServerTest, HeadersThatComeTooSlowlyLoseTheirConnection) {
    // A 500 ms deadline for receiving the whole header.
    Served s(500);
    Raw trickle(s.port);
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Tarsel-Client: t\r\n\r\n";
    bool cut = false;
    // The request is sent one byte at a time with up to 50 ms after each. It is about seventy
    // bytes long, so sending all of it takes over three seconds, far past the deadline. The loop
    // stops at the first failed send or close.
    for (std::size_t i = 0; i < request.size() && !cut; ++i) {
        cut = !trickle.send(request.substr(i, 1)) || trickle.closedWithin(50);
    }
    EXPECT_TRUE(cut) << "a request sent a byte every 50 ms was still being read after its deadline";
    // A connection that is merely slow to begin, then quick, is served.
    Raw prompt(s.port);
    ASSERT_TRUE(prompt.send(request));
    EXPECT_EQ(statusOf(prompt.receive(3000)), 200);
}

}  // namespace

namespace {

// A listening loopback socket and a client connected to it from an IPv4 or an IPv6
// (v4-mapped) socket; `peer` is the client's end as the server's accept sees it.
struct LoopbackPair {
    int listener = -1, client = -1, accepted = -1;
    sockaddr_in server{}, peer{};
    explicit LoopbackPair(bool clientSpeaksIPv6) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof server;
        ::bind(listener, reinterpret_cast<sockaddr *>(&server), len);
        ::listen(listener, 4);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&server), &len);
        if (clientSpeaksIPv6) {
            client = ::socket(AF_INET6, SOCK_STREAM, 0);
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
            to.sin6_port = server.sin_port;
            EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        } else {
            client = ::socket(AF_INET, SOCK_STREAM, 0);
            EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
        }
        len = sizeof peer;
        accepted = ::accept(listener, reinterpret_cast<sockaddr *>(&peer), &len);
    }
    // Closes the three ends in reverse order of creation, skipping any whose creation failed.
    ~LoopbackPair() {
        for (int fd : {accepted, client, listener})
            if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// socketOwner takes the proc root, then the remote address and port, then the local address and
// port, all in network byte order, and returns the uid owning the connecting socket. The client
// here belongs to this process, so the IPv4 client and the v4-mapped client must both give
// getuid().
TEST(SocketOwnerTest, NamesTheUserOfTheConnectingSocketAndNoOneForAnUnknownOne) {
    for (bool ipv6 : {false, true}) {
        LoopbackPair pair(ipv6);
        ASSERT_GE(pair.accepted, 0);
        EXPECT_EQ(tarsel::core::socketOwner("/proc", pair.peer.sin_addr.s_addr, pair.peer.sin_port,
                                            htonl(INADDR_LOOPBACK), pair.server.sin_port),
                  static_cast<long>(::getuid()))
            << (ipv6 ? "v4-mapped client" : "IPv4 client");
        // The same ports the other way round name no socket.
        EXPECT_EQ(tarsel::core::socketOwner("/proc", htonl(INADDR_LOOPBACK), pair.server.sin_port,
                                            htonl(INADDR_LOOPBACK), htons(1)),
                  -1);
    }
}
