#pragma once
// Real desktop parts for end-to-end tests: an Xvfb server of the test's own, and the
// bundled app run as a child process in a temporary home, its console collected.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ChildProcess.hpp"

namespace tarsel::testing {

// An X server on a free display, ended with the object.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    const std::string &display() const { return display_; }

private:
    std::shared_ptr<ChildProcess> server_;
    std::string display_;
};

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

std::string bundleProgram(const std::string &relative);
std::string readText(const std::filesystem::path &path);
// Polls until the file contains the text.
bool waitForFileText(const std::filesystem::path &path, const std::string &text, std::chrono::duration<double> within);

}  // namespace tarsel::testing
