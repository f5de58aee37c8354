/*
 * Serves the Core's loopback HTTP API, with its own accept loop in front of httplib's request
 * parser. A front thread accepts connections, records whether the peer process belongs to the user
 * running the Core, and buffers each connection until its headers are complete. It then hands the
 * connection to a worker pool, or to a small separate pool for health checks. Workers run
 * process_request on a ConnectionStream that first replays the buffered bytes; the pre-routing
 * handler applies owner, Host, token and body rules. A kept-alive connection goes back to the
 * front through returned_ and an eventfd wake. bind must precede start.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>

#include "activity.hpp"
#include "displays.hpp"
#include "log.hpp"
#include "socket_owner.hpp"

namespace tarsel::core {

// Every answer gets no-store. A streamed answer calls stream once per chunk: a failed write
// aborts, and a false return from stream ends the body with done().
void writeAnswer(httplib::Response &res, const Answer &a) {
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

namespace {

void send(httplib::Response &res, const Answer &a) { writeAnswer(res, a); }

// Escapes `"` and `\` so the text stays inside the JSON string.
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

// A pool that starts a thread whenever no thread is free (up to a bound) and keeps it
// for later requests: a handful of collects waiting for the one that runs never leave
// a request queued behind them.
class GrowingPool {
public:
    explicit GrowingPool(std::size_t maxThreads) : max_(maxThreads) {}
    ~GrowingPool() { shutdown(); }

    // A thread starts only when queued jobs outnumber idle threads and the bound is not reached:
    // with 2 idle and a third job queued, one starts. Jobs enqueued after shutdown are dropped.
    void enqueue(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            jobs_.push_back(std::move(fn));
            if (idle_ < jobs_.size() && threads_.size() < max_) threads_.emplace_back([this] { work(); });
        }
        cv_.notify_one();
    }

    // Serves what is queued, then ends every thread.
    void shutdown() {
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
    // idle_ counts threads in wait. A stopping thread still runs every queued job, and leaves only
    // when the queue is empty.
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

    const std::size_t max_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// The whole text must be an integer: "12ms" and "" are refused, and a minus sign parses.
bool parseMs(const std::string &text, std::int64_t &out) {
    if (text.empty()) return false;
    const char *b = text.data(), *e = text.data() + text.size();
    auto r = std::from_chars(b, e, out);
    return r.ec == std::errc() && r.ptr == e;
}

// The query items as sent, in order, decoded: the parser's own map drops items with
// an empty name and merges nothing, so a malformed request would pass unseen.
std::vector<std::pair<std::string, std::string>> rawQueryItems(const std::string &target) {
    // The query ends at '#'. The loop runs while at ≤ size, so "a=1&&b" gives ("a","1"), ("",""),
    // ("b",""); a bare "?" gives one empty item. decode_url with true turns '+' into a space.
    std::vector<std::pair<std::string, std::string>> items;
    const auto q = target.find('?');
    if (q == std::string::npos) return items;
    const std::string query = target.substr(q + 1, target.find('#', q) == std::string::npos
                                                       ? std::string::npos
                                                       : target.find('#', q) - q - 1);
    std::size_t at = 0;
    while (at <= query.size()) {
        const auto end = std::min(query.find('&', at), query.size());
        const std::string item = query.substr(at, end - at);
        const auto eq = item.find('=');
        items.push_back({httplib::detail::decode_url(item.substr(0, eq), true),
                         eq == std::string::npos ? std::string() : httplib::detail::decode_url(item.substr(eq + 1), true)});
        at = end + 1;
    }
    return items;
}

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;   // more is answered by the parser with an error
constexpr std::size_t kMaxConnections = 1024;        // the oldest goes when more come
// At the 100th request the parser is told to close the connection after answering.
constexpr int kMaxRequestsPerConnection = 100;
constexpr std::size_t kMaxBody = 320 * 1024;         // what any route could take, at most
// The wait limit on each poll in ConnectionStream.
constexpr time_t kIoTimeoutSec = 5;

}  // namespace

// One owner at a time through unique_ptr: the front's list, returned_ or a worker. Destruction
// closes the socket.
struct HttpServer::Connection {
    int fd = -1;
    std::string ip;
    int peerPort = 0;
    bool owner = false;     // a process of the user who runs the Core
    bool closeAfter = false;
    int served = 0;
    std::string in;          // read, not yet taken by the parser
    // How much of in the parser has already read.
    std::size_t taken = 0;
    std::chrono::steady_clock::time_point deadline;
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
    // Looks only at unread bytes, and also accepts bare-LF line ends.
    bool headersComplete() const {
        std::string_view rest(in.data() + taken, in.size() - taken);
        return rest.find("\r\n\r\n") != std::string_view::npos || rest.find("\n\n") != std::string_view::npos;
    }
};

// The parser's own request processing, on a connection whose first bytes we have read.
class HttpServer::Impl : public httplib::Server {
public:
    using httplib::Server::process_request;
    // The parser asks this to know whether the server is ending (a streamed body then
    // stops); we listen ourselves, so it is told.
    void serving(socket_t listening) { svr_sock_ = listening; }
    // Up to 64 request threads; collects that wait still leave room for other requests.
    GrowingPool requests{64};
    GrowingPool health{4};  // only health answers: its own capacity
};

namespace {

// Set by serve around process_request, so the pre-routing handler, which gets only the request and
// response, can find the connection.
thread_local HttpServer::Connection *tServing = nullptr;

class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(HttpServer::Connection &c, int port) : c_(c), port_(port) {}
    bool is_readable() const override {
        // Buffered bytes count as readable without polling.
        if (c_.taken < c_.in.size()) return true;
        pollfd p{c_.fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(kIoTimeoutSec * 1000)) > 0;
    }
    bool is_writable() const override {
        pollfd p{c_.fd, POLLOUT, 0};
        return ::poll(&p, 1, static_cast<int>(kIoTimeoutSec * 1000)) > 0;
    }
    // Serves the front's buffered bytes first and resets the buffer once drained, then reads the
    // socket; EINTR is retried.
    ssize_t read(char *ptr, size_t size) override {
        if (c_.taken < c_.in.size()) {
            const std::size_t n = std::min(size, c_.in.size() - c_.taken);
            std::memcpy(ptr, c_.in.data() + c_.taken, n);
            c_.taken += n;
            if (c_.taken == c_.in.size()) {
                c_.in.clear();
                c_.taken = 0;
            }
            return static_cast<ssize_t>(n);
        }
        if (!is_readable()) return -1;
        for (;;) {
            const ssize_t n = ::recv(c_.fd, ptr, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    ssize_t write(const char *ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            // MSG_NOSIGNAL makes a closed peer give EPIPE instead of SIGPIPE.
            const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = c_.ip;
        port = c_.peerPort;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        // bind listens only on loopback, so the local address is always 127.0.0.1.
        ip = "127.0.0.1";
        port = port_;
    }
    socket_t socket() const override { return c_.fd; }

private:
    HttpServer::Connection &c_;
    int port_;
};

// Ends a connection whose peer may still be sending (a refused body): what it sent is
// read and dropped for a moment, so the answer is not lost to a reset.
void closeGently(int fd) {
    ::shutdown(fd, SHUT_WR);
    char buf[16 * 1024];
    std::size_t drained = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (drained < (1u << 20)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

}  // namespace

HttpServer::HttpServer(CoreService &service, Displays *displays)
    : service_(service), displays_(displays), impl_(std::make_unique<Impl>()) {
    auto &s = *impl_;
    // The largest body any route takes; the pre-routing handler applies the per-route bound.
    s.set_payload_max_length(kMaxBody);
    s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        // Non-owners are refused first, and their connection ends after the answer.
        if (!tServing || !tServing->owner) {
            if (tServing) tServing->closeAfter = true;
            refuse(res, 403, "this Core answers only processes of the user who runs it");
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string host = req.get_header_value("Host");
        if (host != "127.0.0.1:" + std::to_string(port_)) {
            // The connection closes only when a body may follow the refused headers.
            tServing->closeAfter = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
            refuse(res, 403, "this Core answers only requests addressed to 127.0.0.1:" + std::to_string(port_));
            return httplib::Server::HandlerResponse::Handled;
        }
        const bool control = req.path.rfind("/v1/", 0) == 0;
        if (control && (!displays_ || !displays_->authorized(req.get_header_value("Authorization")))) {
            tServing->closeAfter = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
            if (!displays_) {
                refuse(res, 404, "this Core serves no displays");
            } else {
                refuse(res, 401, "the display control endpoint needs the discovery file's control token");
                res.set_header("WWW-Authenticate", "Bearer");
            }
            return httplib::Server::HandlerResponse::Handled;
        }
        // Only a frame may bring a body, and only up to its bound; any other is refused
        // before it is read, and the connection ends with the answer (what follows
        // would be the unread body).
        const std::size_t limit = control && req.method == "POST" && req.path == "/v1/frames" ? Displays::kMaxFrameBody : 0;
        const std::string length = req.get_header_value("Content-Length");
        std::size_t declared = 0;
        const auto parsed = std::from_chars(length.data(), length.data() + length.size(), declared);
        if (req.has_header("Transfer-Encoding") || (!length.empty() && parsed.ec != std::errc()) || declared > limit) {
            tServing->closeAfter = true;
            refuse(res, 413, limit ? "a frame is at most 256 KB, sent with its Content-Length"
                                   : "this route takes no request body");
            return httplib::Server::HandlerResponse::Handled;
        }
        // The parser would take any other type as a form, and refuse one over 8 KB as too large.
        if (limit && declared > 0 && req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            tServing->closeAfter = true;
            refuse(res, 415, "a frame is sent as application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Every /api/ route also needs the X-Tarsel-Client header.
        if (req.path.rfind("/api/", 0) == 0 && !req.has_header("X-Tarsel-Client")) {
            refuse(res, 403, "requests to the Core's API carry the X-Tarsel-Client header");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/api/health", [this](const httplib::Request &, httplib::Response &res) { send(res, service_.health()); });
    s.Get("/api/collect", [this](const httplib::Request &req, httplib::Response &res) {
        std::int64_t from = 0, to = 0;
        // Both bounds are required, with 0 ≤ from ≤ to.
        if (!parseMs(req.get_param_value("from"), from) || !parseMs(req.get_param_value("to"), to) || from < 0 ||
            from > to)
            return refuse(res, 400, "collect needs from and to, milliseconds since 1970, from not after to");
        send(res, service_.collect(from, to));
    });
    s.Get("/api/landscape", [this](const httplib::Request &req, httplib::Response &res) {
        if (req.has_param("window") && req.get_param_value("window") != "live")
            return refuse(res, 400, "the only landscape window is live");
        send(res, service_.landscape());
        // The past days are read once the app has its first landscape.
        service_.startBackfill();
    });
    s.Get("/api/today", [this](const httplib::Request &, httplib::Response &res) { send(res, service_.today()); });
    s.Get("/api/log", [this](const httplib::Request &, httplib::Response &res) { send(res, service_.log()); });
    s.Get("/api/inspect", [this](const httplib::Request &req, httplib::Response &res) {
        send(res, service_.inspect(req.get_param_value("kind"), req.get_param_value("id")));
    });
    s.Get("/api/sources", [this](const httplib::Request &, httplib::Response &res) { send(res, service_.sources()); });
    s.Get("/api/activity", [this](const httplib::Request &req, httplib::Response &res) {
        std::string error;
        auto request = parseActivityQuery(rawQueryItems(req.target), error);
        if (!request) return refuse(res, 400, error);
        send(res, service_.activity(*request));
    });
    s.Get("/reading", [this](const httplib::Request &req, httplib::Response &res) {
        std::string error;
        auto request = parseActivityQuery(rawQueryItems(req.target), error);
        if (!request) return refuse(res, 400, error);
        send(res, service_.readingPage(*request));
    });
    s.Get("/", [this](const httplib::Request &, httplib::Response &res) { send(res, service_.page()); });
    // A POST without a Content-Length (the grant's has no body) would be refused by the
    // parser while reading its body; taking the body as a stream reads none.
    s.Post("/v1/grants", [this](const httplib::Request &, httplib::Response &res, const httplib::ContentReader &) {
        // displays_ is not null here, since the pre-routing handler answers 404 for every /v1/
        // request when it is.
        send(res, displays_->grant());
    });
    s.Get("/v1/displays", [this](const httplib::Request &, httplib::Response &res) { send(res, displays_->list()); });
    // The id is one path segment, with no slashes.
    s.Delete(R"(/v1/displays/([^/]+))", [this](const httplib::Request &req, httplib::Response &res) {
        send(res, displays_->revoke(req.matches[1]));
    });
    s.Post("/v1/frames", [this](const httplib::Request &req, httplib::Response &res) {
        send(res, displays_->postFrame(req.body));
    });
    // The failure is logged and its message returned in a 500.
    s.set_exception_handler([](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        diag("answering " + req.path + " failed: " + what);
        refuse(res, 500, "the Core could not answer: " + what);
    });
    s.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) refuse(res, res.status, "not found");
    });
}

HttpServer::~HttpServer() {
    // The front thread must end before the descriptors it polls are closed.
    stop();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

int HttpServer::bind(int port) {
    // Non-blocking, so the accept loop in front ends with EAGAIN. Port 0 gets a kernel-chosen
    // port. The result, or -1, is also kept in port_.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return port_ = -1;
    // Not SO_REUSEPORT: that would let a second process bind the same port and take a
    // share of our connections.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(fd);
        return port_ = -1;
    }
    listenFd_ = fd;
    return port_ = ntohs(a.sin_port);
}

void HttpServer::start() {
    // Runs only after a successful bind, and only once.
    if (listenFd_ < 0 || front_.joinable()) return;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Tells the parser which socket is listening, for its own checks.
    impl_->serving(listenFd_);
    front_ = std::thread([this] { front(); });
}

// The order matters: flag and wake the front, join it, then let each pool finish queued
// connections, then close the kept-alive ones left in returned_.
void HttpServer::stop() {
    stopping_ = true;
    impl_->serving(INVALID_SOCKET);
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    if (front_.joinable()) front_.join();
    impl_->requests.shutdown();
    impl_->health.shutdown();
    std::lock_guard lock(returnedMutex_);
    returned_.clear();
}

void HttpServer::dispatch(std::unique_ptr<Connection> c) {
    const std::string_view line(c->in.data() + c->taken, c->in.size() - c->taken);
    // The test is on the request line at the start of the unread bytes.
    const bool health = line.rfind("GET /api/health ", 0) == 0 || line.rfind("GET /api/health?", 0) == 0;
    // Released and re-wrapped because the pool's std::function must be copyable, which a captured
    // unique_ptr is not.
    Connection *raw = c.release();
    (health ? impl_->health : impl_->requests).enqueue([this, raw] { serve(std::unique_ptr<Connection>(raw)); });
}

void HttpServer::serve(std::unique_ptr<Connection> c) {
    ConnectionStream stream(*c, port_);
    bool closed = false;
    ++c->served;
    tServing = c.get();
    // The second argument asks for the connection to close at the 100th request or while stopping.
    const bool ok = impl_->process_request(stream, c->served >= kMaxRequestsPerConnection || stopping_, closed,
                                           nullptr);
    tServing = nullptr;
    if (!ok || closed || c->closeAfter || stopping_) {
        // Only a refused connection is drained first; the others close at once when c is
        // destroyed.
        if (c->closeAfter) closeGently(c->fd);
        return;
    }
    // Waiting for its next request is the front's job, not a worker's.
    {
        std::lock_guard lock(returnedMutex_);
        returned_.push_back(std::move(c));
    }
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void HttpServer::front() {
    using Clock = std::chrono::steady_clock;
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<pollfd> fds;
    Clock::time_point acceptPausedUntil{};
    const long me = static_cast<long>(::geteuid());
    const std::string procRoot = service_.config().procRoot;
    while (!stopping_) {
        {
            std::lock_guard lock(returnedMutex_);
            for (auto &c : returned_) {
                // A returned connection gets a fresh deadline for its next request's headers.
                c->deadline = Clock::now() + headerDeadline_;
                conns.push_back(std::move(c));
            }
            returned_.clear();
        }
        // What is complete goes to the workers; what is past its deadline is dropped.
        const auto now = Clock::now();
        Clock::time_point next = now + std::chrono::seconds(1);
        for (auto &c : conns) {
            // Complete headers, or 16 KB without an end, go to a worker, and the parser answers
            // the oversized case. A connection past its deadline is dropped. next becomes the
            // earliest deadline, at most 1 s ahead.
            if (c->headersComplete() || c->in.size() - c->taken >= kMaxHeaderBytes) dispatch(std::move(c));
            else if (now >= c->deadline) c.reset();
            else next = std::min(next, c->deadline);
        }
        std::erase(conns, nullptr);

        fds.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        const bool accepting = now >= acceptPausedUntil;
        // Accepting may pause; poll ignores a negative descriptor.
        fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
        for (auto &c : conns) fds.push_back({c->fd, POLLIN, 0});
        // One extra millisecond so poll wakes after a deadline, not just before it.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 1))) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            std::uint64_t n;
            // Drains the eventfd so it stops signalling.
            while (::read(wakeFd_, &n, sizeof n) > 0) {
            }
        }
        for (std::size_t i = 0; i < conns.size(); ++i) {
            // fds[i + 2] matches conns[i] because both lists were built in the same order before
            // poll.
            if (!fds[i + 2].revents) continue;
            Connection &c = *conns[i];
            char buf[4096];
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) c.in.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) conns[i].reset();  // gone
        }
        std::erase(conns, nullptr);
        if (fds[1].revents) {
            for (;;) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                // Accepts until an error; EAGAIN ends the batch. On out-of-resource errors
                // accepting pauses 100 ms, so a ready listen socket it cannot take does not make
                // the loop spin.
                const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        acceptPausedUntil = Clock::now() + std::chrono::milliseconds(100);
                    break;
                }
                auto c = std::make_unique<Connection>();
                c->fd = fd;
                char ip[INET_ADDRSTRLEN] = "";
                ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
                c->ip = ip;
                c->peerPort = ntohs(peer.sin_port);
                // The connecting socket's owner is in the kernel's table under its own
                // address (ours as its remote end).
                c->owner = socketOwner(procRoot, peer.sin_addr.s_addr, peer.sin_port, htonl(INADDR_LOOPBACK),
                                       htons(static_cast<std::uint16_t>(port_))) == me;
                c->deadline = Clock::now() + headerDeadline_;
                conns.push_back(std::move(c));
                // Past 1024 buffered connections, the one with the earliest deadline is dropped;
                // connections at workers are not counted.
                if (conns.size() > kMaxConnections) {
                    auto oldest = std::min_element(conns.begin(), conns.end(),
                                                   [](auto &a, auto &b) { return a->deadline < b->deadline; });
                    conns.erase(oldest);
                }
            }
        }
    }
}

}  // namespace tarsel::core
