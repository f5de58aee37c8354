#include "support/Desktop.hpp"

#include <fcntl.h>
#include <csignal>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarsel::testing {

namespace {
std::map<std::string, std::string> inherited(std::initializer_list<const char *> names) {
    std::map<std::string, std::string> env;
    for (const char *n : names)
        if (const char *v = std::getenv(n)) env[n] = v;
    return env;
}
}  // namespace

std::string bundleProgram(const std::string &relative) { return std::string(TARSEL_BUNDLE) + "/" + relative; }

std::string readText(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitForFileText(const std::filesystem::path &path, const std::string &text, std::chrono::duration<double> within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readText(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

Xvfb::Xvfb() {
    std::mutex lock;
    std::string out;
    SpawnConfig config;
    config.executable = "/usr/bin/Xvfb";
    config.arguments = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
    config.environment = inherited({"PATH"});
    config.onOutput = [&](std::string_view chunk) {
        std::lock_guard g(lock);
        out.append(chunk);
    };
    std::string error;
    server_ = ChildProcess::spawn(std::move(config), error);
    if (!server_) throw std::runtime_error("Xvfb: " + error);
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard g(lock);
            if (out.find('\n') != std::string::npos) {
                display_ = ":" + out.substr(0, out.find('\n'));
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("Xvfb did not report its display");
}

Xvfb::~Xvfb() {
    if (server_) {
        server_->signal(SIGTERM);
        server_->waitForExit(std::chrono::seconds(5));
    }
}

TempHome::TempHome() {
    char pattern[] = "/tmp/tarsel-app-XXXXXX";
    root = mkdtemp(pattern);
    runtime = root / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(root / ".local" / "state" / "tarsel");
    log = root / ".local" / "state" / "tarsel" / "core.log";
}

TempHome::~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

std::map<std::string, std::string> TempHome::environment(const std::string &display) const {
    auto env = inherited({"PATH", "MESA_SHADER_CACHE_DIR", "LANG"});
    env["HOME"] = root.string();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["XDG_CONFIG_HOME"] = (root / ".config").string();
    env["DISPLAY"] = display;
    env["QT_QPA_PLATFORM"] = "xcb";
    return env;
}

AppRun::AppRun(const std::vector<std::string> &arguments, const std::map<std::string, std::string> &environment) {
    SpawnConfig config;
    config.executable = bundleProgram("bin/tarsel");
    config.arguments = arguments;
    config.environment = environment;
    config.onOutput = [this](std::string_view chunk) {
        std::lock_guard g(lock_);
        output_.append(chunk);
    };
    std::string error;
    child_ = ChildProcess::spawn(std::move(config), error);
    if (!child_) throw std::runtime_error("tarsel: " + error);
}

AppRun::~AppRun() {
    if (child_->running()) {
        child_->signal(SIGTERM);
        if (!child_->waitForExit(std::chrono::seconds(10))) child_->signal(SIGKILL);
        child_->waitForExit(std::chrono::seconds(5));
    }
}

std::string AppRun::output() const {
    std::lock_guard g(lock_);
    return output_;
}

bool AppRun::waitForOutput(const std::string &text, std::chrono::duration<double> within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool AppRun::waitForExit(std::chrono::duration<double> within) const { return child_->waitForExit(within); }

}  // namespace tarsel::testing
