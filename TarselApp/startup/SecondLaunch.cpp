/*
 * Makes one instance per user over a local stream socket. The second launch runs tryHandOff before
 * Qt exists. It connects with raw POSIX calls, checks that the peer has the same uid, reports the
 * peer's pid, sends "activate" and waits for "activated" within one deadline. The first instance's
 * SecondLaunchListener owns a QLocalServer on the same path. For each connection it checks
 * credentials, writes its pid at once, accepts one exact request, runs onActivate_ and answers.
 * secondLaunchSocketPath gives both sides the same path, and it is empty when no private location
 * can be made.
 */
#include "startup/SecondLaunch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "startup/AppLog.hpp"
#include "startup/CommandLine.hpp"
#include "startup/Console.hpp"

namespace tarsel {

namespace {

using Clock = std::chrono::steady_clock;

// Plain arrays: the hand-off may run before main(), so no dynamic initialisation here.
constexpr char kActivateRequest[] = "activate";
// The client skips the pid line the listener sends first and waits for this answer.
constexpr char kActivatedAnswer[] = "activated";
// Longer than any request; a client sending more is not one of ours.
constexpr qint64 kRequestLimit = 64;

struct PeerCredentials {
    pid_t pid;
    uid_t uid;
};

// SO_PEERCRED reports the pid and uid of the process on the other end, taken from the kernel
// rather than from anything that process sends.
std::optional<PeerCredentials> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return PeerCredentials{credentials.pid, credentials.uid};
}

// A private directory in the shared temp dir must really be ours: a directory (not a
// link someone planted), owned by us, and closed to everyone else.
bool privateDirectory(const QByteArray &path) {
    // EEXIST is tolerated because the directory may remain from an earlier run; the checks below
    // decide whether it can be used.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    // O_NOFOLLOW makes open fail on a symbolic link, and every later check uses this descriptor,
    // so the object checked is the object opened.
    int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ours = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
    // An owned directory with any group or other bits is narrowed to 0700; if that fails, the
    // directory is not used.
    if (ours && (info.st_mode & 077) != 0) ours = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ours;
}

// A connected stream socket to `path`, or -1 (errno says why). A listener whose
// queue is full makes connect wait; `timeout` bounds that.
int connectTo(const QByteArray &path, std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path plus its terminating zero must fit sun_path; the address was zeroed, so the copy
    // below stays terminated.
    if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Milliseconds are split into whole seconds and microseconds: 3000 ms gives {3, 0} and 500 ms
    // gives {0, 500000}.
    timeval limit{static_cast<time_t>(timeout.count() / 1000),
                  static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // errno is saved across close so the caller still sees why connect failed; listen uses it
        // to tell a stale file from a live one.
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Waits until `deadline` for a line equal to `expected`; false on EOF, junk or time.
bool awaitLine(int fd, const char *expected, Clock::time_point deadline) {
    QByteArray received;
    char chunk[128];
    // The loop stops once more than kRequestLimit bytes have arrived without a matching line.
    while (received.size() <= kRequestLimit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The deadline is the caller's and is fixed before the connect, so the connect and this
        // wait share one budget.
        if (left.count() <= 0) return false;
        pollfd watch{fd, POLLIN, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        received.append(chunk, n);
        qsizetype start = 0;
        // Every complete line is compared, from the start each time, so the listener's pid line is
        // passed over; a trailing partial line waits for more data.
        for (qsizetype end; (end = received.indexOf('\n', start)) >= 0; start = end + 1)
            if (received.mid(start, end - start) == expected) return true;
    }
    return false;
}

}  // namespace

QString secondLaunchSocketPath() {
    const QString name = QString::fromLatin1(kApplicationId);
    // Only an absolute XDG_RUNTIME_DIR is used; a relative or empty value falls back to the temp
    // directory.
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return QDir(QFile::decodeName(runtime)).filePath(name);
    // For uid 1000 this is <temp>/org.tarsel.Tarsel-1000, and the socket lies inside it.
    const QString directory =
        QDir(QDir::tempPath()).filePath(name + QLatin1Char('-') + QString::number(::getuid()));
    if (!privateDirectory(QFile::encodeName(directory))) return {};
    return QDir(directory).filePath(name);
}

HandOff tryHandOff(const QStringList &arguments, const QString &socketPath, std::chrono::milliseconds wait) {
    // These checks come before any connect, so a launch with options or with
    // TARSEL_SEPARATE_INSTANCE never touches the socket.
    if (anyDoubleDash(arguments) || separateInstanceRequested() || socketPath.isEmpty()) return {};
    const auto deadline = Clock::now() + wait;
    int fd = connectTo(QFile::encodeName(socketPath), wait);
    // Connecting also separates a stale socket file, which refuses, from a live listener.
    if (fd < 0) return {};  // nobody listens (or a stale file): this process runs
    auto peer = peerCredentials(fd);
    // A listener run by another uid is treated as absent, and this process runs.
    if (!peer || peer->uid != ::getuid()) {
        ::close(fd);
        return {};
    }

    const QString line = QStringLiteral("second launch (pid %1) handed to the running Tarsel (pid %2)")
                             .arg(::getpid())
                             .arg(peer->pid);
    printLine(line);
    appendLine(appLogPath(), line);

    // From here on the launch counts as handed off even if the send or the answer fails; answered
    // alone records the reply.
    HandOff handOff{true, peer->pid, false};
    const QByteArray request = QByteArray(kActivateRequest) + '\n';
    // MSG_NOSIGNAL turns a peer that has already closed into a send error rather than SIGPIPE; a
    // partial send leaves answered false.
    if (::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) == request.size())
        handOff.answered = awaitLine(fd, kActivatedAnswer, deadline);
    ::close(fd);
    return handOff;
}

SecondLaunchListener::SecondLaunchListener(std::function<void()> onActivate)
    : onActivate_(std::move(onActivate)) {}

SecondLaunchListener::~SecondLaunchListener() = default;

bool SecondLaunchListener::isListening() const { return server_ && server_->isListening(); }

bool SecondLaunchListener::listen(const QString &socketPath) {
    // Refuses an empty path and a second listen on the same listener.
    if (socketPath.isEmpty() || isListening()) return false;
    const QByteArray path = QFile::encodeName(socketPath);
    struct stat info {};
    // lstat sees the file even when it is a link, so any existing entry is probed before anything
    // is removed.
    if (::lstat(path.constData(), &info) == 0) {
        int probe = connectTo(path, std::chrono::milliseconds(500));
        // errno is read right after connectTo, before close can change it.
        int error = errno;
        if (probe >= 0) ::close(probe);
        // Someone answers (or might): never take another instance's socket away.
        if (probe >= 0 || (error != ECONNREFUSED && error != ENOENT)) return false;
        // Only a refused connection marks the file as stale and removes it; ENOENT means it
        // vanished after lstat, so listening just proceeds.
        if (error == ECONNREFUSED) QLocalServer::removeServer(socketPath);
    }

    auto server = std::make_unique<QLocalServer>();
    // UserAccessOption limits the socket file to this user; the uid check per connection sits on
    // top of this.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketPath)) return false;

    // The raw pointer stays valid after the unique_ptr moves into server_, and using it as the
    // connection's context ties the handler's lifetime to the server.
    QLocalServer *raw = server.get();
    QObject::connect(raw, &QLocalServer::newConnection, raw, [this, raw] {
        // Each signal drains every pending connection, not just one.
        while (QLocalSocket *socket = raw->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            auto peer = peerCredentials(static_cast<int>(socket->socketDescriptor()));
            auto drop = [socket] {
                socket->abort();
                socket->deleteLater();
            };
            if (!peer || peer->uid != ::getuid()) {
                drop();
                continue;
            }
            // The pid goes out before any request, which is why the client skips one line before
            // the answer.
            socket->write(QByteArray::number(static_cast<qint64>(::getpid())) + '\n');
            socket->flush();  // sent at accept, whatever the client does next
            // A client that never finishes its line is not kept waiting on.
            QTimer::singleShot(kHandOffWait, socket, drop);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, drop] {
                if (!socket->canReadLine()) {
                    // Data beyond the limit with no newline yet is dropped at once instead of
                    // being buffered until the timer fires.
                    if (socket->bytesAvailable() > kRequestLimit) drop();
                    return;
                }
                QByteArray line = socket->readLine(kRequestLimit);
                // A line cut off by the read limit has no newline and is refused.
                if (!line.endsWith('\n')) return drop();
                line.chop(1);
                if (line != kActivateRequest) return drop();
                // One request per connection.
                QObject::disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
                // Activation runs before the answer is written, so "activated" reports that it has
                // already happened.
                if (onActivate_) onActivate_();
                socket->write(QByteArray(kActivatedAnswer) + '\n');
                // disconnectFromServer waits for pending writes, so the answer is sent before the
                // socket closes.
                socket->disconnectFromServer();
            });
        }
    });
    server_ = std::move(server);
    return true;
}

}  // namespace tarsel
