// The installed application: `cmake --install` into a temporary prefix that is then
// moved elsewhere (the tree must be relocatable), and everything run from there, away
// from the build tree: the layout and its links, every program's libraries, the desktop
// entry and metainfo against their validators and the installed files, the fixture
// captured under an Xvfb of the test's own with the window's class checked against the
// desktop entry, and the Core answering the terminal commands through its link.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include "support/Desktop.hpp"

using namespace tarsel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

ToolRun runCommand(const QString &program, const QStringList &arguments, int timeoutMs = 60000,
                const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(environment);
    p.setWorkingDirectory(QDir::tempPath());
    p.start(program, arguments);
    ToolRun run;
    if (!p.waitForStarted(10000)) {
        run.output = (program + ": " + p.errorString()).toStdString();
        return run;
    }
    if (!p.waitForFinished(timeoutMs)) p.kill(), p.waitForFinished(5000);
    run.output = p.readAll().toStdString();
    if (p.exitStatus() == QProcess::NormalExit) run.exitCode = p.exitCode();
    return run;
}

QProcessEnvironment processEnvironment(const std::map<std::string, std::string> &map) {
    QProcessEnvironment env;
    for (const auto &[k, v] : map) env.insert(QString::fromStdString(k), QString::fromStdString(v));
    return env;
}

bool isUnder(const fs::path &path, const fs::path &root) {
    const auto p = fs::weakly_canonical(path).string(), r = fs::weakly_canonical(root).string() + "/";
    return p.rfind(r, 0) == 0;
}

// The keys of a desktop entry's main group.
std::map<std::string, std::string> desktopEntry(const fs::path &file) {
    std::map<std::string, std::string> keys;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos && line[0] != '#' && line[0] != '[')
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    return keys;
}

// One install per test, into a folder of its own outside the build tree.
class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarsel-install-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        const fs::path staging = root_ / "staging";
        ToolRun install;
        {
            // `cmake --install` writes its manifest into the build tree: one install at a
            // time, and the tree left as it was found.
            const int lock = ::open("/tmp/tarsel-install-test.lock", O_CREAT | O_RDONLY | O_CLOEXEC, 0666);
            ASSERT_GE(lock, 0);
            ::flock(lock, LOCK_EX);
            const fs::path manifest = fs::path(TARSEL_BUILD_DIR) / "install_manifest.txt";
            std::optional<std::string> before;
            fs::file_time_type written;
            if (fs::exists(manifest)) before = readText(manifest), written = fs::last_write_time(manifest);
            install = runCommand(TARSEL_CMAKE, {"--install", TARSEL_BUILD_DIR, "--prefix", QString::fromStdString(staging)});
            if (before) {
                std::ofstream(manifest, std::ios::binary | std::ios::trunc) << *before;
                fs::last_write_time(manifest, written);
            } else {
                fs::remove(manifest);
            }
            ::close(lock);
        }
        ASSERT_EQ(install.exitCode, 0) << install.output;
        prefix_ = root_ / "moved" / "usr";
        fs::create_directories(prefix_.parent_path());
        fs::rename(staging, prefix_);
    }

    void TearDown() override {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    fs::path root_, prefix_;
};

TEST_F(Installed, LaysOutTheBundleItsLinksAndTheDesktopFiles) {
    // The two commands are relative links into the bundle, so the tree could be moved.
    for (const auto &[link, target] : std::map<std::string, std::string>{
             {"bin/tarsel", "../lib/tarsel/bin/tarsel"}, {"bin/tarsel-core", "../lib/tarsel/Helpers/tarsel-core"}}) {
        ASSERT_TRUE(fs::is_symlink(prefix_ / link)) << link;
        EXPECT_EQ(fs::read_symlink(prefix_ / link).string(), target) << link;
    }
    for (const char *program : {"lib/tarsel/bin/tarsel", "lib/tarsel/bin/field-render", "lib/tarsel/bin/field-view",
                                "lib/tarsel/Helpers/tarsel-core", "lib/tarsel/Resources/core/core-launch",
                                "bin/tarsel", "bin/tarsel-core"})
        EXPECT_EQ(::access((prefix_ / program).c_str(), X_OK), 0) << program;
    for (const char *file : {"lib/tarsel/lib/libfield_ffi.so", "lib/tarsel/Resources/busy-day.landscape.json",
                             "share/applications/org.tarsel.Tarsel.desktop",
                             "share/metainfo/org.tarsel.Tarsel.metainfo.xml",
                             "share/icons/hicolor/scalable/apps/org.tarsel.Tarsel.svg"})
        EXPECT_TRUE(fs::is_regular_file(prefix_ / file)) << file;
    EXPECT_EQ(readText(prefix_ / "lib/tarsel/Resources/busy-day.landscape.json"),
              readText(fs::path(TARSEL_BUNDLE) / "Resources/busy-day.landscape.json"));

    // The faces travel with the bundle whenever the build has them.
    std::set<std::string> builtFaces, installedFaces;
    for (auto [from, into] : {std::pair{fs::path(TARSEL_BUNDLE) / "Resources/Fonts", &builtFaces},
                              std::pair{prefix_ / "lib/tarsel/Resources/Fonts", &installedFaces}})
        if (fs::is_directory(from))
            for (const auto &entry : fs::directory_iterator(from))
                if (entry.path().extension() == ".woff2") into->insert(entry.path().filename().string());
    EXPECT_EQ(installedFaces, builtFaces);

    // Each hicolor size holds the icon at that size: a transparent corner around a dark plate.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const auto file = prefix_ / "share/icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) /
                          "apps/org.tarsel.Tarsel.png";
        QImage icon(QString::fromStdString(file.string()));
        ASSERT_EQ(icon.size(), QSize(size, size)) << file;
        EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << size;
        EXPECT_EQ(qAlpha(icon.pixel(size / 2, size / 4)), 255) << size;
        EXPECT_LT(qGray(icon.pixel(size / 2, size / 4)), 64) << size;
    }
}

TEST_F(Installed, EveryProgramFindsItsLibrariesInsideTheInstall) {
    int programs = 0;
    for (const auto &entry : fs::recursive_directory_iterator(prefix_ / "lib/tarsel")) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        char magic[4] = {};
        std::ifstream(entry.path(), std::ios::binary).read(magic, 4);
        if (std::string(magic, 4) != "\x7f" "ELF") continue;
        ++programs;
        const QString file = QString::fromStdString(entry.path().string());

        // Search paths may only be relative to the file itself.
        const ToolRun dynamic = runCommand("readelf", {"-d", "-W", file});
        ASSERT_EQ(dynamic.exitCode, 0) << dynamic.output;
        std::istringstream lines(dynamic.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("(RPATH)") == std::string::npos && line.find("(RUNPATH)") == std::string::npos) continue;
            const auto open = line.find('['), close = line.rfind(']');
            ASSERT_NE(open, std::string::npos) << line;
            std::istringstream paths(line.substr(open + 1, close - open - 1));
            for (std::string p; std::getline(paths, p, ':');)
                EXPECT_EQ(p.rfind("$ORIGIN", 0), 0u) << entry.path() << ": " << line;
        }

        // Every library resolves, the engine's from the installed bundle, none from the build.
        const ToolRun ldd = runCommand("ldd", {file});
        ASSERT_EQ(ldd.exitCode, 0) << entry.path() << "\n" << ldd.output;
        EXPECT_EQ(ldd.output.find("not found"), std::string::npos) << entry.path() << "\n" << ldd.output;
        EXPECT_EQ(ldd.output.find(TARSEL_BUILD_DIR), std::string::npos) << entry.path() << "\n" << ldd.output;
        if (auto at = ldd.output.find("libfield_ffi.so => "); at != std::string::npos) {
            const auto start = at + std::string("libfield_ffi.so => ").size();
            const fs::path resolved = ldd.output.substr(start, ldd.output.find(' ', start) - start);
            EXPECT_TRUE(isUnder(resolved, prefix_ / "lib/tarsel/lib")) << entry.path() << " → " << resolved;
        }
    }
    // tarsel, field-render, field-view, tarsel-core and the engine's library.
    EXPECT_GE(programs, 5);
}

TEST_F(Installed, DesktopEntryAndMetainfoPassTheirValidatorsAndNameTheInstalledFiles) {
    const auto desktop = prefix_ / "share/applications/org.tarsel.Tarsel.desktop";
    const auto metainfo = prefix_ / "share/metainfo/org.tarsel.Tarsel.metainfo.xml";
    const ToolRun entryCheck = runCommand("desktop-file-validate", {QString::fromStdString(desktop.string())});
    EXPECT_EQ(entryCheck.exitCode, 0) << entryCheck.output;
    EXPECT_EQ(entryCheck.output, "") << "hints or warnings";
    const ToolRun metaCheck = runCommand("appstreamcli", {"validate", "--no-net", QString::fromStdString(metainfo.string())});
    EXPECT_EQ(metaCheck.exitCode, 0) << metaCheck.output;

    // The entry starts the installed command and shows the installed icon; the metainfo
    // launches this entry.
    auto keys = desktopEntry(desktop);
    EXPECT_TRUE(fs::is_symlink(prefix_ / "bin" / keys["Exec"])) << keys["Exec"];
    EXPECT_TRUE(fs::exists(prefix_ / "share/icons/hicolor/scalable/apps" / (keys["Icon"] + ".svg"))) << keys["Icon"];
    EXPECT_NE(readText(metainfo).find("<launchable type=\"desktop-id\">" + desktop.filename().string() + "</launchable>"),
              std::string::npos);
}

TEST_F(Installed, CapturesTheFixtureFromTheMovedInstallWithTheEntrysWindowClass) {
    Xvfb x;
    TempHome home;
    const auto out = home.root / "out.png";
    QProcess app;
    app.setProcessChannelMode(QProcess::MergedChannels);
    auto env = home.environment(x.display());
    env["MESA_SHADER_CACHE_DIR"] = (home.root / "shader-cache").string();  // not the build tree's
    app.setProcessEnvironment(processEnvironment(env));
    app.setWorkingDirectory(QString::fromStdString(home.root.string()));
    app.start(QString::fromStdString((prefix_ / "bin/tarsel").string()),
              {"--fixture", "--window", "1000x640", "--capture", QString::fromStdString(out.string()),
               "--capture-delay", "4", "--quit-after-capture"});
    ASSERT_TRUE(app.waitForStarted(10000)) << app.errorString().toStdString();

    // While the window is up: its class is the one the desktop entry names (Qt also names
    // a 1-pixel helper window "Tarsel", without a class), and the process runs from the
    // install, nothing mapped from the build tree.
    const std::regex mainWindow(R"re("Tarsel": \("([^"]*)" "([^"]*)"\))re");
    std::smatch wmClass;
    std::string tree;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline && app.state() == QProcess::Running) {
        tree = runCommand("xwininfo", {"-display", QString::fromStdString(x.display()), "-root", "-tree"}, 5000).output;
        if (std::regex_search(tree, wmClass, mainWindow) || app.waitForFinished(200)) break;
    }
    ASSERT_FALSE(wmClass.empty()) << tree << app.readAll().toStdString();
    EXPECT_EQ(wmClass[1], "tarsel");
    EXPECT_EQ(wmClass[2], desktopEntry(prefix_ / "share/applications/org.tarsel.Tarsel.desktop")["StartupWMClass"]);

    const std::string proc = "/proc/" + std::to_string(app.processId());
    EXPECT_EQ(fs::read_symlink(proc + "/exe"), fs::canonical(prefix_ / "lib/tarsel/bin/tarsel"));
    const std::string maps = readText(proc + "/maps");
    EXPECT_EQ(maps.find(TARSEL_BUILD_DIR), std::string::npos);
    EXPECT_NE(maps.find((fs::canonical(prefix_) / "lib/tarsel/lib/libfield_ffi.so").string()), std::string::npos);

    ASSERT_TRUE(app.waitForFinished(60000)) << app.readAll().toStdString();
    const std::string console = app.readAll().toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << console;
    EXPECT_NE(console.find("Tarsel: captured " + out.string()), std::string::npos) << console;
    if (fs::is_directory(fs::path(TARSEL_BUNDLE) / "Resources/Fonts")) {
        EXPECT_EQ(console.find("system monospace"), std::string::npos) << console;
    }

    // The busy day in the FIELD: the window's width, and a landscape rather than one flat tone.
    QImage window(QString::fromStdString(out.string()));
    ASSERT_FALSE(window.isNull()) << console;
    EXPECT_EQ(window.width(), 1000);
    EXPECT_GE(window.height(), 640);
    std::set<int> greys;
    for (int y = window.height() - 640; y < window.height(); y += 8)
        for (int x = 0; x < window.width(); x += 8) greys.insert(qGray(window.pixel(x, y)));
    EXPECT_GT(greys.size(), 24u);
}

TEST_F(Installed, TheCoreAnswersTheTerminalCommandsThroughItsLink) {
    TempHome home;
    auto env = processEnvironment(home.environment(""));
    env.insert("PATH", QString::fromStdString((prefix_ / "bin").string()) + ":/usr/bin:/bin");

    // Asked with no Core running, it says how to start one.
    const ToolRun alone = runCommand("/bin/sh", {"-c", "tarsel-core --today"}, 30000, env);
    EXPECT_EQ(alone.exitCode, 1) << alone.output;
    EXPECT_NE(alone.output.find("start one with: tarsel-core --store " + (home.root / ".tarsel/events.db").string()),
              std::string::npos)
        << alone.output;

    QProcess core;
    core.setProcessEnvironment(env);
    core.setWorkingDirectory(QString::fromStdString(home.root.string()));
    core.start("/bin/sh", {"-c", "exec tarsel-core"});
    ASSERT_TRUE(core.waitForStarted(10000));
    std::string announcement;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (announcement.find("\"ready\"") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           core.state() == QProcess::Running)
        if (core.waitForReadyRead(500)) announcement += core.readAllStandardOutput().toStdString();
    ASSERT_NE(announcement.find("\"ready\""), std::string::npos)
        << announcement << core.readAllStandardError().toStdString();

    for (const char *command : {"tarsel-core --today", "tarsel-core --log --json"}) {
        const ToolRun asked = runCommand("/bin/sh", {"-c", command}, 60000, env);
        EXPECT_EQ(asked.exitCode, 0) << command << "\n" << asked.output;
        EXPECT_FALSE(asked.output.empty()) << command;
    }
    core.terminate();
    EXPECT_TRUE(core.waitForFinished(20000));
}

}  // namespace
