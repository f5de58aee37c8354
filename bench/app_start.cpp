// The application as a user starts it, in child processes on the offscreen platform:
//   build/bench/bench_app_start [--runs N] [--idle-seconds S]
// - fixture mode: from exec to the first FIELD frame shown in the window, with the
//   shader cache cold (an empty cache folder) and warm;
// - live mode on an empty store (a fresh home): the app's own timing line, "Core ready
//   in … s, first landscape … s after launch";
// - the app's CPU over S seconds while its FIELD is idle (fixture without live
//   disturbances) and while live with a settled FIELD, from /proc/PID/stat.
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "app/AppDelegate.hpp"
#include "present/FieldPresenter.hpp"
#include "present/MediaClock.hpp"
#include "startup/CommandLine.hpp"
#include "view/FieldView.hpp"

using namespace tarsel;

namespace {

const QString fixture = QString(TARSEL_FIXTURES) + "/busy-day.landscape.json";

// In the child: the controller as the app builds it; prints the media time of the first frame shown.
int firstFrameChild(int argc, char **argv) {
    // As the app's entry does: the engine starts before the application object.
    auto engine = AppDelegate::prepareEngine();
    QApplication app(argc, argv);
    AppDelegate delegate(CommandLine::parse({"tarsel", "--fixture", fixture}), std::move(engine));
    struct Watch : FrameObserver {
        std::optional<int> frameRendered(const FrameRecord &) override { return 0; }
        void framePresented(int, double time) override {
            std::printf("first-frame %.6f\n", time);
            std::fflush(stdout);
            QMetaObject::invokeMethod(qApp, [] { QApplication::exit(0); }, Qt::QueuedConnection);
        }
    };
    auto watch = std::make_shared<Watch>();
    if (auto code = delegate.launch()) return *code;
    delegate.field()->presenter()->setObserver(watch);
    return app.exec();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double processCpuSeconds(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) stime = std::stod(f);
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

QProcessEnvironment childEnvironment(const QString &home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home);
    env.insert("XDG_RUNTIME_DIR", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.remove("TARSEL_LOG");
    env.remove("TARSEL_STORE");
    return env;
}

double firstFrame(const QString &self, const QString &shaderCache, const QString &home) {
    QProcess child;
    QProcessEnvironment env = childEnvironment(home);
    env.insert("MESA_SHADER_CACHE_DIR", shaderCache);
    child.setProcessEnvironment(env);
    const double start = mediaClock();
    child.start(self, {"--first-frame-child"});
    child.waitForFinished(60000);
    for (const QByteArray &line : child.readAllStandardOutput().split('\n'))
        if (line.startsWith("first-frame ")) return (line.mid(12).toDouble() - start) * 1000;
    return -1;
}

// Runs the bundled app, waits `settle` seconds, then measures its CPU over `seconds`.
double appCpuPercent(const QStringList &arguments, const QString &home, double settle, double seconds,
                     QString *console = nullptr) {
    QProcess app;
    app.setProcessEnvironment(childEnvironment(home));
    app.start(QString(TARSEL_BUNDLE) + "/bin/tarsel", arguments);
    app.waitForStarted();
    QThread::msleep(static_cast<unsigned long>(settle * 1000));
    const double before = processCpuSeconds(app.processId());
    const double start = mediaClock();
    QThread::msleep(static_cast<unsigned long>(seconds * 1000));
    const double used = processCpuSeconds(app.processId()) - before;
    const double elapsed = mediaClock() - start;
    app.terminate();
    app.waitForFinished(15000);
    if (console) *console = QString::fromUtf8(app.readAllStandardOutput());
    return used / elapsed * 100;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::string(argv[1]) == "--first-frame-child") return firstFrameChild(argc, argv);
    QCoreApplication app(argc, argv);
    int runs = 5;
    double idleSeconds = 60;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--runs") runs = args[++i].toInt();
        else if (args[i] == "--idle-seconds") idleSeconds = args[++i].toDouble();
    }
    const QString self = QCoreApplication::applicationFilePath();

    std::vector<double> cold, warm;
    QTemporaryDir warmCache;
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir home, coldCache;
        cold.push_back(firstFrame(self, coldCache.path(), home.path()));
        warm.push_back(firstFrame(self, warmCache.path(), home.path()));
    }
    std::printf("fixture mode, exec to first FIELD frame shown (%d runs)\n", runs);
    std::printf("  cold shader cache   median %.0f ms  best %.0f ms\n", median(cold), *std::min_element(cold.begin(), cold.end()));
    std::printf("  warm shader cache   median %.0f ms  best %.0f ms\n", median(warm), *std::min_element(warm.begin(), warm.end()));

    {
        QTemporaryDir home;
        QString console;
        const double live = appCpuPercent({}, home.path(), 5, idleSeconds, &console);
        for (const QString &line : console.split('\n'))
            if (line.contains("first landscape")) std::printf("live mode, empty store\n  %s\n", qPrintable(line));
        std::printf("  app CPU while live and settled: %.2f %% of one core over %.0f s\n", live, idleSeconds);
    }
    {
        QTemporaryDir home;
        QFile file(fixture);
        file.open(QIODevice::ReadOnly);
        QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        QJsonObject landscape = root["landscape"].toObject();
        landscape["disturbances"] = QJsonArray();
        landscape["couplings"] = QJsonArray();
        root["landscape"] = landscape;
        const QString still = home.path() + "/still.landscape.json";
        QFile out(still);
        out.open(QIODevice::WriteOnly);
        out.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
        out.close();
        const double idle = appCpuPercent({"--fixture", still}, home.path(), 10, idleSeconds);
        std::printf("fixture with an idle FIELD\n  app CPU: %.2f %% of one core over %.0f s\n", idle, idleSeconds);
    }
    return 0;
}
