// A stand-in Core for the supervisor's tests. It is started the way the app starts
// the real one (node, script, "--desktop", "--store", path); the "script" is a JSON
// file saying how to behave:
//   "mode": "ready"     serve /api/health on 127.0.0.1 and announce "ready"
//           "announce"  print the JSON object in "line" as the announcement
//           "print"     print the text in "text" as is
//           "exit"      exit with "status" before printing anything
//           "signal"    die of signal "signal" before printing anything
//           "silent"    print nothing
//   "thenExit": status  exit right after announcing or printing
//   "ignoreTerm": true  ignore SIGTERM
//   "ignoreInput": true do not end when standard input closes
//   "report": path      first write what the process was given (args, cwd, env, fds)
//   "count": path       first append one line to this file (counts launches)
//   "pidFile": path     first write the pid
//   "stderr": text      first write this text to standard error
//   "observation": {..} merged into the observation its health answers carry ("ready")
//   "landscape": path   serve this envelope at /api/landscape, its "health" the observation,
//                       and answer /api/collect ("ready")
//   "sources": [..]     answer /api/sources with these entries ("ready")
// Unless told otherwise it ends when its standard input closes.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

extern char **environ;

namespace {

json observationBody(const json &config) {
    json observation = {{"ok", true},
                        {"failingSources", json::array()},
                        {"errors", json::object()},
                        {"store", {{"ok", true}}},
                        {"os", {{"running", true}}}};
    if (config.contains("observation")) observation.merge_patch(config["observation"]);
    return observation;
}

json healthBody(int pid, const json &config) {
    return {{"pid", pid},
            {"version", "fake-core 1"},
            {"contract", {{"tarsel.landscape", 1}}},
            {"health", observationBody(config)}};
}

void writeReport(const std::string &path, int argc, char **argv) {
    json report;
    report["args"] = json::array();
    for (int i = 0; i < argc; ++i) report["args"].push_back(argv[i]);
    char cwd[4096];
    report["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "";
    report["env"] = json::object();
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) report["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    report["fds"] = json::array();
    if (DIR *dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent *d = readdir(dir)) {
            if (d->d_name[0] == '.') continue;
            int fd = std::atoi(d->d_name);
            if (fd != own) report["fds"].push_back(fd);
        }
        closedir(dir);
    }
    std::ofstream(path) << report.dump();
}

void waitForInputEnd() {
    char buffer[256];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
}

[[noreturn]] void idle(const json &config) {
    if (!config.value("ignoreInput", false)) {
        waitForInputEnd();
        std::_Exit(0);
    }
    for (;;) pause();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 64;
    json config = json::parse(std::ifstream(argv[1]), nullptr, false);
    if (config.is_discarded()) return 65;

    if (config.value("ignoreTerm", false)) signal(SIGTERM, SIG_IGN);
    if (config.contains("report")) writeReport(config["report"], argc, argv);
    if (config.contains("count")) std::ofstream(config["count"].get<std::string>(), std::ios::app) << getpid() << "\n";
    if (config.contains("stderr")) {
        std::string text = config["stderr"];
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    if (config.contains("pidFile")) std::ofstream(config["pidFile"].get<std::string>()) << getpid();

    std::string mode = config.value("mode", "silent");
    if (mode == "exit") std::_Exit(config.value("status", 1));
    if (mode == "signal") {
        int sig = config.value("signal", SIGABRT);
        signal(sig, SIG_DFL);
        raise(sig);
        std::_Exit(70);
    }
    if (mode == "announce" || mode == "print") {
        std::string text = mode == "announce" ? config["line"].dump() + "\n" : config.value("text", "");
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        if (config.contains("thenExit")) std::_Exit(config["thenExit"].get<int>());
        idle(config);
    }
    if (mode == "ready") {
        httplib::Server server;
        int pid = getpid();
        server.Get("/api/health", [pid, &config](const httplib::Request &, httplib::Response &res) {
            res.set_content(healthBody(pid, config).dump(), "application/json");
        });
        if (config.contains("landscape")) {
            json envelope = json::parse(std::ifstream(config["landscape"].get<std::string>()), nullptr, false);
            envelope["health"] = observationBody(config);
            server.Get("/api/collect", [](const httplib::Request &, httplib::Response &res) {
                res.set_content("{}", "application/json");
            });
            server.Get("/api/landscape", [body = envelope.dump()](const httplib::Request &, httplib::Response &res) {
                res.set_content(body, "application/json");
            });
        }
        if (config.contains("sources")) {
            server.Get("/api/sources", [body = json{{"sources", config["sources"]}}.dump()](
                                           const httplib::Request &, httplib::Response &res) {
                res.set_content(body, "application/json");
            });
        }
        int port = server.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { server.listen_after_bind(); });
        std::string line =
            json{{"event", "ready"}, {"url", "http://127.0.0.1:" + std::to_string(port)}}.dump() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        idle(config);
    }
    idle(config);
}
