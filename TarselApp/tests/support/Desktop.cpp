#include "support/Desktop.hpp"

#include <fcntl.h>
#include <csignal>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarsel::testing {

namespace {
// Only variables that are set are copied; an unset name is left out rather than passed as empty.
std::map<std::string, std::string> inherited(std::initializer_list<const char *> names) {
    std::map<std::string, std::string> env;
    for (const char *n : names)
        if (const char *v = std::getenv(n)) env[n] = v;
    return env;
}
}  // namespace

// For example "bin/tarsel" becomes TARSEL_BUNDLE followed by /bin/tarsel.
std::string bundleProgram(const std::string &relative) { return std::string(TARSEL_BUNDLE) + "/" + relative; }

FakeCore::FakeCore(const std::filesystem::path &scriptPath, const std::string &script) {
    std::ofstream(scriptPath) << script;
    // Shared pointers keep the buffer and mutex alive for the callback independently of this
    // constructor's frame.
    auto announced = std::make_shared<std::string>();
    auto lock = std::make_shared<std::mutex>();
    SpawnConfig config;
    config.executable = (std::filesystem::path(TARSEL_BUNDLE).parent_path() / "LiveCore" / "fake_supervised_core").string();
    config.arguments = {scriptPath.string()};
    config.onOutput = [announced, lock](std::string_view chunk) {
        std::lock_guard g(*lock);
        announced->append(chunk);
    };
    std::string error;
    process_ = ChildProcess::spawn(std::move(config), error);
    if (!process_) throw std::runtime_error("the stand-in Core: " + error);
    // Polls up to 200 times at 50 ms, about ten seconds, for a "url":"..." field in everything
    // printed so far; the first capture group is the URL.
    for (int i = 0; i < 200 && url_.empty(); ++i) {
        {
            std::lock_guard g(*lock);
            std::smatch m;
            if (std::regex_search(*announced, m, std::regex(R"re("url":"([^"]+)")re"))) url_ = m[1];
        }
        if (url_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (url_.empty()) throw std::runtime_error("the stand-in Core announced no URL");
}

FakeCore::~FakeCore() {
    process_->signal(SIGTERM);
    if (!process_->waitForExit(std::chrono::seconds(5))) process_->signal(SIGKILL);
    process_->waitForExit(std::chrono::seconds(5));
}

std::string readText(const std::filesystem::path &path) {
    // Binary mode keeps bytes as they are; a file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitForFileText(const std::filesystem::path &path, const std::string &text, std::chrono::duration<double> within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // Rereads the whole file every 100 ms, so text appended anywhere is found.
    while (std::chrono::steady_clock::now() < deadline) {
        if (readText(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

Xvfb::Xvfb(const std::filesystem::path &framebufferDirectory) {
    std::mutex lock;
    std::string out;
    SpawnConfig config;
    config.executable = "/usr/bin/Xvfb";
    // -displayfd 1 has Xvfb pick a free display and write its number and a line feed to standard
    // output; TCP listening is turned off.
    config.arguments = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
    if (!framebufferDirectory.empty()) {
        config.arguments.insert(config.arguments.end(), {"-fbdir", framebufferDirectory.string()});
        // The screen 0 framebuffer file appears under the given directory only when -fbdir is
        // passed.
        framebuffer_ = framebufferDirectory / "Xvfb_screen0";
    }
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
                // For example output "99\n" gives display ":99".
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

// The framebuffer file is an X window dump: a big-endian header, the colour map, then
// the pixels as the server keeps them (32-bit little-endian xRGB at depth 24).
QImage Xvfb::screen() const {
    // Without a framebuffer directory, or with a dump that is too short or not 32 bits per pixel,
    // the result is a null image.
    if (framebuffer_.empty()) return {};
    const std::string dump = readText(framebuffer_);
    // Reads the big-endian 32-bit header word at the given word index.
    auto field = [&](int index) -> std::uint32_t {
        const auto *b = reinterpret_cast<const unsigned char *>(dump.data()) + index * 4;
        return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    };
    // 100 bytes cover every header word read, the last being index 19 at bytes 76 to 79.
    if (dump.size() < 100) return {};
    const std::uint32_t headerSize = field(0), width = field(4), height = field(5), bitsPerPixel = field(11),
                        bytesPerLine = field(12), colours = field(19);
    // Each colour map entry takes 12 bytes, so a 100-byte header with 256 colours puts the pixels
    // at 100 + 3072 = 3172.
    const std::size_t start = std::size_t(headerSize) + std::size_t(colours) * 12;
    if (bitsPerPixel != 32 || dump.size() < start + std::size_t(bytesPerLine) * height) return {};
    // Format_RGB32 takes each pixel as a native 32-bit 0xffRRGGBB word, which matches
    // little-endian xRGB on a little-endian host; copy() detaches the image from the dump string
    // before it goes away.
    return QImage(reinterpret_cast<const uchar *>(dump.data() + start), int(width), int(height), int(bytesPerLine),
                  QImage::Format_RGB32)
        .copy();
}

// True only when the tool starts, exits within the limit, is not ended by a signal and returns
// status 0; output is filled only on a timely exit, and a spawn error message is dropped.
bool runTool(const std::string &executable, const std::vector<std::string> &arguments,
             const std::map<std::string, std::string> &environment, std::chrono::duration<double> within,
             std::string *output) {
    auto collected = std::make_shared<std::string>();
    auto lock = std::make_shared<std::mutex>();
    SpawnConfig config;
    config.executable = executable;
    config.arguments = arguments;
    config.environment = environment;
    config.onOutput = [collected, lock](std::string_view chunk) {
        std::lock_guard g(*lock);
        collected->append(chunk);
    };
    std::string error;
    auto child = ChildProcess::spawn(std::move(config), error);
    if (!child) return false;
    // A tool that runs over time is killed and reaped before failure is reported.
    if (!child->waitForExit(within)) {
        child->signal(SIGKILL);
        child->waitForExit(std::chrono::seconds(5));
        return false;
    }
    if (output) {
        std::lock_guard g(*lock);
        *output = *collected;
    }
    return child->exitStatus() && !child->exitStatus()->signaled && child->exitStatus()->status == 0;
}

TrayHost::TrayHost(const std::string &display, int size) : size_(size) {
    SpawnConfig config;
    config.executable = "/usr/bin/trayer";
    // The strip is three icons wide and one tall at the top right, e.g. size 24 gives 72 by 24
    // pixels.
    config.arguments = {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", std::to_string(size * 3),
                        "--heighttype", "pixel", "--height", std::to_string(size), "--transparent", "true",
                        "--alpha", "0", "--tint", "0x202228", "--SetDockType", "true"};
    config.environment = inherited({"PATH", "HOME"});
    config.environment["DISPLAY"] = display;
    std::string error;
    host_ = ChildProcess::spawn(std::move(config), error);
    if (!host_) throw std::runtime_error("trayer: " + error);
    // The host owns the tray selection once its window is mapped.
    auto env = inherited({"PATH"});
    env["DISPLAY"] = display;
    // xdotool search --sync blocks until a visible trayer window exists; ten seconds without one
    // throws.
    if (!runTool("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--class", "trayer"}, env,
                 std::chrono::seconds(10)))
        throw std::runtime_error("trayer did not map its window");
}

TrayHost::~TrayHost() {
    if (host_) {
        host_->signal(SIGTERM);
        if (!host_->waitForExit(std::chrono::seconds(5))) host_->signal(SIGKILL);
        host_->waitForExit(std::chrono::seconds(5));
    }
}

SessionBus::SessionBus() {
    char pattern[] = "/tmp/tarsel-bus-XXXXXX";
    // mkstemp only reserves a unique name; the descriptor is closed and the file rewritten with
    // the config below.
    const int fd = mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("session bus: no config file");
    ::close(fd);
    config_ = pattern;
    // No service directories: nothing is started on demand, so only the test's own services answer.
    std::ofstream(config_) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    auto out = std::make_shared<std::string>();
    auto lock = std::make_shared<std::mutex>();
    SpawnConfig config;
    config.executable = "/usr/bin/dbus-daemon";
    // --print-address=1 writes the bus address to standard output, and its first line becomes
    // address_.
    config.arguments = {"--config-file=" + config_.string(), "--nofork", "--nopidfile", "--print-address=1"};
    config.environment = inherited({"PATH"});
    config.onOutput = [out, lock](std::string_view chunk) {
        std::lock_guard g(*lock);
        out->append(chunk);
    };
    std::string error;
    daemon_ = ChildProcess::spawn(std::move(config), error);
    if (!daemon_) throw std::runtime_error("dbus-daemon: " + error);
    // Up to 200 times at 25 ms, about five seconds.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard g(*lock);
            if (out->find('\n') != std::string::npos) {
                address_ = out->substr(0, out->find('\n'));
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("dbus-daemon did not report its address");
}

SessionBus::~SessionBus() {
    if (daemon_) {
        daemon_->signal(SIGTERM);
        if (!daemon_->waitForExit(std::chrono::seconds(5))) daemon_->signal(SIGKILL);
        daemon_->waitForExit(std::chrono::seconds(5));
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove(config_, ec);
}

TempHome::TempHome() {
    char pattern[] = "/tmp/tarsel-app-XXXXXX";
    root = mkdtemp(pattern);
    runtime = root / "runtime";
    std::filesystem::create_directories(runtime);
    // The runtime directory is owner-only, as an XDG runtime directory is expected to be.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(root / ".local" / "state" / "tarsel");
    // With HOME at root and neither TARSEL_LOG nor XDG_STATE_HOME passed by environment(), this is
    // the path the app logs to.
    log = root / ".local" / "state" / "tarsel" / "core.log";
}

TempHome::~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

std::map<std::string, std::string> TempHome::environment(const std::string &display) const {
    // Only these three variables come from the test's own environment; everything else is set
    // below, so the app sees the temporary home, runtime and config directories instead of the
    // user's.
    auto env = inherited({"PATH", "MESA_SHADER_CACHE_DIR", "LANG"});
    env["HOME"] = root.string();
    env["XDG_RUNTIME_DIR"] = runtime.string();
    env["XDG_CONFIG_HOME"] = (root / ".config").string();
    env["DISPLAY"] = display;
    // Qt is told to use its X11 platform plugin on the given display.
    env["QT_QPA_PLATFORM"] = "xcb";
    return env;
}

AppRun::AppRun(const std::vector<std::string> &arguments, const std::map<std::string, std::string> &environment) {
    SpawnConfig config;
    config.executable = bundleProgram("bin/tarsel");
    config.arguments = arguments;
    config.environment = environment;
    // Captures this, so output_ collects the program's output chunks for output() and
    // waitForOutput to read under lock_.
    config.onOutput = [this](std::string_view chunk) {
        std::lock_guard g(lock_);
        output_.append(chunk);
    };
    std::string error;
    child_ = ChildProcess::spawn(std::move(config), error);
    if (!child_) throw std::runtime_error("tarsel: " + error);
}

AppRun::~AppRun() {
    // A program that already ended is left alone; a running one gets ten seconds after SIGTERM.
    if (child_->running()) {
        child_->signal(SIGTERM);
        if (!child_->waitForExit(std::chrono::seconds(10))) child_->signal(SIGKILL);
        child_->waitForExit(std::chrono::seconds(5));
    }
}

std::string AppRun::output() const {
    // Returns a copy taken under the lock, so callers never see a half-appended chunk.
    std::lock_guard g(lock_);
    return output_;
}

bool AppRun::waitForOutput(const std::string &text, std::chrono::duration<double> within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        // Searches all output since the start every 50 ms, so text printed before the call counts
        // too.
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool AppRun::waitForExit(std::chrono::duration<double> within) const { return child_->waitForExit(within); }

}  // namespace tarsel::testing
