/*
 * Finds the log files a read window needs and passes them one by one to a caller's reader, adding
 * folders that cannot be listed to the stats' errors. listLogFiles walks a tree with its own stack
 * of folders and keeps regular files by suffix and modification time. readLogDirs widens the
 * window by a margin, skips a compressed log whose plain twin exists, and can be stopped between
 * files. pathList and anyDirectory turn an environment variable's comma list into roots and test
 * whether any of them is a folder.
 */
#include "source_reader.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tarsel::core {

namespace fs = std::filesystem;

std::vector<std::string> listLogFiles(const std::string &dir, const std::vector<std::string> &suffixes,
                                      std::int64_t sinceMs, std::vector<std::string> *unreadableDirs) {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing or unlistable root gives an empty list and records no error.
    if (!fs::is_directory(dir, ec)) return out;
    // Walked folder by folder, so one that cannot be read is named and the rest still read.
    std::vector<fs::path> pending{fs::path(dir)};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        fs::directory_iterator it(folder, ec), end;
        if (ec) {
            if (unreadableDirs) unreadableDirs->push_back(folder.string() + ": " + ec.message());
            continue;
        }
        for (; it != end; it.increment(ec)) {
            const auto &entry = *it;
            std::error_code e2;
            const auto status = entry.symlink_status(e2);  // symlinks, to files or folders, are not followed
            if (e2) continue;
            if (fs::is_directory(status)) {
                pending.push_back(entry.path());
                continue;
            }
            if (!fs::is_regular_file(status)) continue;
            const std::string name = entry.path().filename().string();
            // With suffixes ".jsonl" and ".jsonl.zst", "x.jsonl.zst" is kept and "x.jsonl.bak" is
            // dropped.
            if (std::none_of(suffixes.begin(), suffixes.end(), [&](const std::string &suffix) {
                    return name.size() >= suffix.size() &&
                           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
                }))
                continue;
            auto mtime = entry.last_write_time(e2);
            if (e2) continue;
            // The file clock is converted to the system clock, so the mtime is in Unix
            // milliseconds like sinceMs.
            auto sys = std::chrono::file_clock::to_sys(mtime);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
            if (ms < sinceMs) continue;
            out.push_back(entry.path().string());
        }
        // An error partway through a folder keeps the files already found there and still names
        // the folder.
        if (ec) {
            if (unreadableDirs) unreadableDirs->push_back(folder.string() + ": " + ec.message());
            ec.clear();
        }
    }
    // The stack pops folders last-in-first, and folders list entries in no fixed order, so sorting
    // is what makes the order repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

ReadStats readLogDirs(const std::vector<std::string> &dirs, std::int64_t sinceMs, const std::atomic<bool> *stop,
                      const std::function<void(const std::string &path, ReadStats &stats)> &readFile,
                      bool compressed) {
    ReadStats stats;
    const std::string plain = ".jsonl";
    const std::vector<std::string> suffixes =
        compressed ? std::vector<std::string>{plain, plain + kCompressedSuffix} : std::vector<std::string>{plain};
    for (const auto &dir : dirs) {
        std::vector<std::string> unreadable;
        // A window from 1,000,000,000 ms lists files modified since 999,400,000 ms, ten minutes
        // earlier.
        for (const auto &path : listLogFiles(dir, suffixes, sinceMs - kMtimeMarginMs, &unreadable)) {
            // A stop returns at once, so this folder tree's unreadable folders are not added to
            // the errors.
            if (stop && *stop) return stats;
            if (path.ends_with(kCompressedSuffix)) {
                // The plain log is the one to read when both are there (it may still grow),
                // whether or not this window lists it.
                std::error_code ec;
                // "x.jsonl.zst" becomes "x.jsonl". A twin that is a symlink is not a regular file
                // here, so the compressed log is read.
                const std::string twin = path.substr(0, path.size() - std::strlen(kCompressedSuffix));
                if (fs::is_regular_file(fs::symlink_status(twin, ec))) continue;
            }
            readFile(path, stats);
        }
        for (auto &e : unreadable) stats.errors.push_back(std::move(e));
    }
    return stats;
}

std::vector<std::string> pathList(const char *variable) {
    std::vector<std::string> out;
    if (!variable) return out;
    std::string all(variable);
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = all.find(',', start);
        // " a , ,b" gives "a" and "b". Only spaces are trimmed, so tabs stay part of a path.
        std::string part = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!part.empty() && part.back() == ' ') part.pop_back();
        while (!part.empty() && part.front() == ' ') part.erase(part.begin());
        if (!part.empty()) out.push_back(part);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

bool anyDirectory(const std::vector<std::string> &paths) {
    std::error_code ec;
    // A path whose check fails counts as not a directory.
    for (const auto &p : paths)
        if (std::filesystem::is_directory(p, ec)) return true;
    return false;
}

}  // namespace tarsel::core
