// The second-launch hand-off between real processes over the per-user socket. The
// second process is this test binary run again in child mode.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <cstring>

#include "startup/SecondLaunch.hpp"
#include "startup_env.hpp"

namespace tarsel {
namespace {

// Runs the second-launch hand-off between two real processes: this test process listens with
// SecondLaunchListener while the same binary, started again with kChildMode set, calls tryHandOff
// from a static initializer and exits. StuckInstance stands in for a running instance that never
// answers, and exchange plays a client against a listener, pumping this thread's event loop so a
// listener on the same thread can reply. The fixture points XDG_RUNTIME_DIR and TARSEL_LOG into a
// fresh temporary directory, so each test gets its own socket path and log. The last test covers
// the fallback socket directory under TMPDIR and its permissions.
constexpr char kChildMode[] = "TARSEL_TEST_SECOND_LAUNCH_CHILD";

// Child mode runs before main(), where the real entry hands off: no Qt application
// exists yet. _Exit skips every buffer flush, so the hand-off line only arrives if it
// was flushed as printed.
[[maybe_unused]] const bool childRan = [] {
    // Without the variable the initializer does nothing and the normal gtest main runs; with it,
    // the process never reaches main.
    if (!std::getenv(kChildMode)) return false;
    HandOff handOff = tryHandOff({QStringLiteral("tarsel")});
    const std::string marker = "child answered=" + std::to_string(handOff.answered) + "\n";
    // ::write bypasses stdio buffers, so the marker survives _Exit; exit code 4 keeps a failed
    // write apart from code 3, no hand-off.
    if (::write(STDOUT_FILENO, marker.data(), marker.size()) < 0) std::_Exit(4);
    std::_Exit(handOff.handedOff ? 0 : 3);
}();

// A socket file with a listener that never accepts: a running instance that is stuck.
struct StuckInstance {
    int fd = -1;
    // Binding creates the socket file, and listen with a backlog of 4 lets clients connect and
    // queue, but nothing calls accept, so they never get an answer.
    explicit StuckInstance(const QString &path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = QFile::encodeName(path);
        // The address is zero-filled first, so the copied path stays terminated.
        std::memcpy(address.sun_path, bytes.constData(), static_cast<size_t>(bytes.size()));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            // An fd of -1 marks failure; tests assert fd >= 0 before relying on the listener.
            fd = -1;
        }
    }
    // Closing the listener leaves the socket file on disk, which is how the stale file of a dead
    // instance is made.
    ~StuckInstance() {
        if (fd >= 0) ::close(fd);
    }
    // A listening socket polls readable when a connection waits in its backlog, so true means some
    // client connected; the zero timeout makes this a check, not a wait.
    bool connectionWaiting() const {
        pollfd watch{fd, POLLIN, 0};
        return ::poll(&watch, 1, 0) == 1;
    }
};

// Sends `request` as a client would and collects the answer until the instance closes
// the connection, while this thread's event loop lets the listener run.
struct Exchange {
    QByteArray answer;
    bool closedByInstance = false;
};

Exchange exchange(const QString &path, const QByteArray &request) {
    Exchange result;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    std::memcpy(address.sun_path, bytes.constData(), static_cast<size_t>(bytes.size()));
    // A failed connect returns an empty answer with closedByInstance false.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return result;
    }
    // MSG_NOSIGNAL turns a send to an already closed peer into an error instead of SIGPIPE.
    if (!request.isEmpty()) ::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL);
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        // The listener lives on this thread, so events must be processed here or it would never
        // accept and reply.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        char chunk[256];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            result.answer.append(chunk, n);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            result.closedByInstance = true;
            break;
        } else {
            QTest::qWait(10);
        }
    }
    ::close(fd);
    return result;
}

class SecondLaunch : public testing::Test {
protected:
    // Clearing TARSEL_SEPARATE_INSTANCE and the child-mode variable keeps an outer setting from
    // changing the outcome.
    void SetUp() override {
        ASSERT_TRUE(runtime.isValid());
        env.set("XDG_RUNTIME_DIR", runtime.path().toStdString())
            .set("TARSEL_LOG", log().toStdString())
            .set("TARSEL_SEPARATE_INSTANCE", std::nullopt)
            .set(kChildMode, std::nullopt);
    }
    QString socket() const { return runtime.filePath(QStringLiteral("org.tarsel.Tarsel")); }
    QString log() const { return runtime.filePath(QStringLiteral("core.log")); }

    QTemporaryDir runtime;
    ScopedEnv env;
};

TEST_F(SecondLaunch, SecondProcessHandsOffAndTheFirstActivates) {
    ASSERT_EQ(secondLaunchSocketPath(), socket());
    // appendLine never creates the log, so an empty file is made here for the hand-off line to
    // land in.
    QFile(log()).open(QIODevice::WriteOnly);
    int activations = 0;
    SecondLaunchListener listener([&] { ++activations; });
    ASSERT_TRUE(listener.listen());

    QProcess child;
    QProcessEnvironment childEnv = QProcessEnvironment::systemEnvironment();
    childEnv.insert(kChildMode, "1");
    child.setProcessEnvironment(childEnv);
    // The child inherits kChildMode and hands off in its static initializer before main.
    child.start(QCoreApplication::applicationFilePath(), {});
    ASSERT_TRUE(child.waitForStarted());
    const qint64 childPid = child.processId();
    // The listener needs this event loop, so wait without blocking it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 15000));

    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // The running pid in the child's line is this process's pid, the first line of the listener's
    // answer.
    const QString line = QStringLiteral("second launch (pid %1) handed to the running Tarsel (pid %2)")
                             .arg(childPid)
                             .arg(::getpid());
    EXPECT_TRUE(output.startsWith(QStringLiteral("Tarsel: ") + line + QLatin1Char('\n'))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("child answered=1"))) << output.toStdString();
    EXPECT_EQ(activations, 1);

    const QString logged = QString::fromUtf8([&] {
        QFile file(log());
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }());
    EXPECT_TRUE(logged.startsWith(QStringLiteral("[Tarsel app] "))) << logged.toStdString();
    EXPECT_TRUE(logged.endsWith(QLatin1Char(' ') + line + QLatin1Char('\n'))) << logged.toStdString();
}

TEST_F(SecondLaunch, RunsBesideTheFirstWhenToldTo) {
    StuckInstance running(socket());
    ASSERT_GE(running.fd, 0);
    // A --privacy run, a notes run with --fixture, and TARSEL_SEPARATE_INSTANCE set to 1 must each
    // start beside the stuck instance without connecting or printing.
    const std::pair<QStringList, const char *> cases[] = {
        {{"tarsel", "--privacy"}, nullptr},
        {{"tarsel", "notes", "--fixture"}, nullptr},
        {{"tarsel"}, "1"},
    };
    for (const auto &[arguments, separate] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        ScopedEnv local;
        local.set("TARSEL_SEPARATE_INSTANCE", separate ? std::optional<std::string>(separate) : std::nullopt);
        testing::internal::CaptureStdout();
        HandOff handOff = tryHandOff(arguments);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(handOff.handedOff);
        EXPECT_FALSE(running.connectionWaiting()) << "the running instance was contacted";
    }
}

TEST_F(SecondLaunch, NoHandOffWithoutAListener) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tryHandOff({QStringLiteral("tarsel")}).handedOff);

    // A socket file left by an instance that died is stale: no hand-off, and the next
    // instance takes the name over.
    { StuckInstance died(socket()); }
    // The file exists but nothing listens on it, so connecting is refused.
    ASSERT_TRUE(QFile::exists(socket()));
    EXPECT_FALSE(tryHandOff({QStringLiteral("tarsel")}).handedOff);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(QFile::exists(log())) << "the log is never created";

    SecondLaunchListener listener({});
    // Listening on the stale path takes it over.
    ASSERT_TRUE(listener.listen(socket()));
    // The answer is the listener's pid on its own line, then activated.
    EXPECT_EQ(exchange(socket(), "activate\n").answer, QByteArray::number(::getpid()) + "\nactivated\n");
}

TEST_F(SecondLaunch, AStuckInstanceIsLeftAloneAndTheProcessStillEnds) {
    StuckInstance running(socket());
    ASSERT_GE(running.fd, 0);
    QElapsedTimer clock;
    clock.start();
    testing::internal::CaptureStdout();
    // The 400 ms limit bounds the wait for an answer; an elapsed time between 380 and 2500 ms
    // shows the call waited out the limit and then gave up.
    HandOff handOff = tryHandOff({QStringLiteral("tarsel")}, socket(), std::chrono::milliseconds(400));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_GE(clock.elapsed(), 380);
    EXPECT_LT(clock.elapsed(), 2500);
    // Reaching the queued listener counts as handed off even without an answer, the pid reported
    // is this process's, which owns the stuck listener, and the hand-off line is still printed.
    EXPECT_TRUE(handOff.handedOff);
    EXPECT_FALSE(handOff.answered);
    EXPECT_EQ(handOff.runningPid, ::getpid());
    EXPECT_NE(output.find(") handed to the running Tarsel (pid " + std::to_string(::getpid()) + ")\n"),
              std::string::npos)
        << output;
}

TEST_F(SecondLaunch, ListenerNeverTakesOverALiveInstance) {
    SecondLaunchListener first({});
    ASSERT_TRUE(first.listen());
    SecondLaunchListener second({});
    // A second listener must fail while the first is alive rather than take its path.
    EXPECT_FALSE(second.listen());
    EXPECT_TRUE(first.isListening());
    EXPECT_TRUE(exchange(socket(), "activate\n").answer.endsWith("activated\n"));
}

TEST_F(SecondLaunch, ListenerActsOnlyOnTheActivateLine) {
    int activations = 0;
    SecondLaunchListener listener([&] { ++activations; });
    ASSERT_TRUE(listener.listen());
    const QByteArray pidLine = QByteArray::number(::getpid()) + '\n';
    // Only the exact line activate plus a line feed activates; trailing words, a carriage return,
    // a leading NUL, an unterminated 4096-byte line or another command do not. Every connection
    // still gets the pid line and is closed by the instance.
    const std::tuple<const char *, QByteArray, int> cases[] = {
        {"the request", "activate\n", 1},
        {"junk line", "quit\n", 0},
        {"request with more after it", "activate now\n", 0},
        {"request with a carriage return", "activate\r\n", 0},
        {"a long line without end", QByteArray(4096, 'a'), 0},
        {"binary", QByteArray("\0activate\n", 10), 0},
    };
    for (const auto &[name, request, expected] : cases) {
        SCOPED_TRACE(name);
        activations = 0;
        Exchange result = exchange(socket(), request);
        EXPECT_TRUE(result.closedByInstance);
        EXPECT_EQ(activations, expected);
        EXPECT_EQ(result.answer, expected ? pidLine + "activated\n" : pidLine);
    }
    // Several requests on one connection still raise the window once.
    activations = 0;
    exchange(socket(), "activate\nactivate\nactivate\n");
    EXPECT_EQ(activations, 1);
}

TEST(SecondLaunchSocket, FallsBackToAPrivateDirectoryInTheTempDir) {
    QTemporaryDir temp;
    ScopedEnv env;
    env.set("TMPDIR", temp.path().toStdString());
    // The fallback directory carries the real user id, e.g. org.tarsel.Tarsel-1000 for uid 1000.
    const QString directory = temp.filePath(QStringLiteral("org.tarsel.Tarsel-%1").arg(::getuid()));
    auto mode = [&] {
        // lstat reports on a link itself rather than its target, and only the permission bits are
        // kept.
        struct stat info {};
        ::lstat(QFile::encodeName(directory).constData(), &info);
        return info.st_mode & 0777;
    };

    // Unset, empty and relative XDG_RUNTIME_DIR all fall back to the private directory, which must
    // be 0700 each time.
    for (const char *runtime : {static_cast<const char *>(nullptr), "", "relative/run"}) {
        SCOPED_TRACE(runtime ? runtime : "(unset)");
        env.set("XDG_RUNTIME_DIR", runtime ? std::optional<std::string>(runtime) : std::nullopt);
        EXPECT_EQ(secondLaunchSocketPath(), directory + QStringLiteral("/org.tarsel.Tarsel"));
        EXPECT_EQ(mode(), 0700u);
    }

    // Opened up by someone: closed again before use.
    ASSERT_EQ(::chmod(QFile::encodeName(directory).constData(), 0777), 0);
    EXPECT_FALSE(secondLaunchSocketPath().isEmpty());
    EXPECT_EQ(mode(), 0700u);

    // A link planted in its place is never followed.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir(directory).removeRecursively());
    ASSERT_TRUE(QFile::link(elsewhere.path(), directory));
    // An empty path marks a directory replaced by a symlink; the listener and the hand-off both
    // refuse it.
    EXPECT_EQ(secondLaunchSocketPath(), QString());
    SecondLaunchListener listener({});
    EXPECT_FALSE(listener.listen(secondLaunchSocketPath()));
    EXPECT_FALSE(tryHandOff({QStringLiteral("tarsel")}, secondLaunchSocketPath()).handedOff);
}

}  // namespace
}  // namespace tarsel
