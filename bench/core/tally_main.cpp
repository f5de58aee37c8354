// Reads the Claude transcripts of a home into a fresh store and prints, per local day
// and model, the token totals (for comparison with a peer tool), with time and memory.
//   core_tally <home>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <array>
#include <map>
#include <string>
#include <time.h>

#include <nlohmann/json.hpp>

#include "claude_reader.hpp"
#include "store.hpp"

using namespace tarsel::core;

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: core_tally <home>\n");
        return 2;
    }
    const std::string home = argv[1];
    const std::string db = (std::filesystem::temp_directory_path() / "tarsel-core-tally.db").string();
    for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    auto t0 = std::chrono::steady_clock::now();
    Store store(db);
    ClaudeReader reader(ClaudeReader::defaultRoots(home, nullptr), "m-tally");
    store.begin();
    auto stats = reader.collect(store, 0);
    store.commit();
    // day -> model -> [input, output, cacheWrite, cacheRead]
    std::map<std::string, std::map<std::string, std::array<long long, 4>>> days;
    for (const auto &t : store.tokensSince(0)) {
        time_t secs = static_cast<time_t>(t.ts / 1000);
        tm local{};
        localtime_r(&secs, &local);
        char day[16];
        std::strftime(day, sizeof day, "%Y-%m-%d", &local);
        auto &v = days[day][t.model];
        v[0] += t.input;
        v[1] += t.output;
        v[2] += t.cacheWrite;
        v[3] += t.cacheRead;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    nlohmann::json out;
    for (auto &[day, models] : days)
        for (auto &[model, v] : models)
            out["days"][day][model] = {{"input", v[0]}, {"output", v[1]}, {"cacheCreation", v[2]}, {"cacheRead", v[3]}};
    out["seconds"] = secs;
    out["peakKB"] = ru.ru_maxrss;
    out["bytes"] = stats.bytes;
    std::printf("%s\n", out.dump().c_str());
    for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    return 0;
}
