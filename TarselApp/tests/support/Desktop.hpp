#pragma once
// Real desktop parts for end-to-end tests: an Xvfb server of the test's own, a tray
// host and a session bus on it, and the bundled app run as a child process in a
// temporary home, its console collected.
#include <QImage>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ChildProcess.hpp"

namespace tarsel::testing {

// An X server on a free display, ended with the object. Given a folder, the server
// keeps its screen there as a file that `screen()` reads (what is on the display now).
class Xvfb {
public:
    explicit Xvfb(const std::filesystem::path &framebufferDirectory = {});
    ~Xvfb();
    const std::string &display() const { return display_; }
    // The whole screen; a null image without a framebuffer folder.
    QImage screen() const;

private:
    std::shared_ptr<ChildProcess> server_;
    std::string display_;
    std::filesystem::path framebuffer_;
};

// A system tray host (trayer) on a display: an XEmbed tray across the top right
// corner, `size` pixels high, on a dark panel. Ended with the object.
class TrayHost {
public:
    explicit TrayHost(const std::string &display, int size = 32);
    ~TrayHost();
    int size() const { return size_; }

private:
    std::shared_ptr<ChildProcess> host_;
    int size_;
};

// A session bus of the test's own (as dbus-run-session makes one), with no services
// to activate, ended with the object.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    const std::string &address() const { return address_; }

private:
    std::filesystem::path config_;
    std::shared_ptr<ChildProcess> daemon_;
    std::string address_;
};

// Runs a program to its end (at most `within`), answering whether it exited with 0;
// its standard output goes to `output` when given.
bool runTool(const std::string &executable, const std::vector<std::string> &arguments,
             const std::map<std::string, std::string> &environment, std::chrono::duration<double> within,
             std::string *output = nullptr);

// A temporary home with the runtime and state folders the app expects.
struct TempHome {
    TempHome();
    ~TempHome();
    std::filesystem::path root, runtime, log;
    std::map<std::string, std::string> environment(const std::string &display) const;
};

class AppRun {
public:
    AppRun(const std::vector<std::string> &arguments, const std::map<std::string, std::string> &environment);
    ~AppRun();
    // The console so far.
    std::string output() const;
    bool waitForOutput(const std::string &text, std::chrono::duration<double> within) const;
    bool waitForExit(std::chrono::duration<double> within) const;
    std::optional<ChildExit> exitStatus() const { return child_->exitStatus(); }
    bool signal(int sig) { return child_->signal(sig); }

private:
    mutable std::mutex lock_;
    std::string output_;
    std::shared_ptr<ChildProcess> child_;
};

// LiveCore's stand-in Core, run with a script that says how it behaves (see
// LiveCore/tests/fakes/supervised_core.cpp), serving on loopback until the object ends.
class FakeCore {
public:
    // `script` is written to a file at `scriptPath` first. Throws when it announces no URL.
    FakeCore(const std::filesystem::path &scriptPath, const std::string &script);
    ~FakeCore();
    const std::string &url() const { return url_; }

private:
    std::shared_ptr<ChildProcess> process_;
    std::string url_;
};

std::string bundleProgram(const std::string &relative);
std::string readText(const std::filesystem::path &path);
// Polls until the file contains the text.
bool waitForFileText(const std::filesystem::path &path, const std::string &text, std::chrono::duration<double> within);

}  // namespace tarsel::testing
