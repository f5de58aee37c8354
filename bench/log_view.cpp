// The LOG on the main thread: what filtering, sorting and a new reading cost with the
// view shown at 1100 × 700 (offscreen unless a display is given), including the table's
// reload, the header's rebuild and one repaint of the visible rows; and, apart, what
// indexing a reading costs the thread that fetched it.
//   build/bench/bench_log_view [--rows N] [--repeats R]
// Prints the median and the worst of R runs per operation (wall time, then the main
// thread's CPU time), with one repaint and without,
// for N rows (5,000 by default) and for the Core's big day (410,000 rows), plus the
// process's peak memory.
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <ctime>
#include <sys/resource.h>
#include <vector>

#include "readings/LogView.hpp"

using namespace tarsel;

namespace {

LogReading reading(int n) {
    static const char *statuses[] = {"running", "waiting", "idle", "completed", "failed"};
    static const char *models[] = {"claude-opus-4", "gpt-5-codex", "claude-sonnet-4", "o4-mini"};
    LogReading r;
    r.window = "TODAY";
    r.now = 1.7e12 + n * 1000.0;
    r.rows.reserve(std::size_t(n));
    std::uint64_t seed = 42;
    const auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return double(seed >> 33) / double(1ull << 31);
    };
    for (int i = 0; i < n; ++i) {
        LogReading::Row row;
        row.id = "run-" + std::to_string(i);
        row.startedAt = 1.7e12 + std::floor(next() * 86'400) * 1000;  // many equal seconds
        row.label = "session " + std::to_string(i % 97) + " · task " + std::to_string(i);
        row.depth = i % 5 == 0 ? 1 : 0;
        if (i % 7) row.context = "project-" + std::to_string(i % 13);
        row.model = models[i % 4];
        row.status = statuses[i % 5];
        row.stopped = i % 23 == 0;
        row.durationMs = std::floor(next() * 3'600'000);
        row.inferred = i % 11 == 0;
        if (i % 9) row.tokens = std::floor(std::pow(10, 3 + next() * 6));
        if (i % 4) row.tools = std::floor(next() * 80);
        row.waitedMs = i % 3 ? 0 : std::floor(next() * 600'000);
        r.rows.push_back(std::move(row));
    }
    return r;
}

struct Result {
    double median, worst;
};

// The main thread's own CPU time: on a machine shared with builds, wall time mostly
// measures the neighbours, so both are printed.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

bool useCpu = false;

Result time(int repeats, const std::function<void(int)> &step, const std::function<void(int)> &prepare = {}) {
    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
        if (prepare) prepare(i);
        QElapsedTimer timer;
        const double cpu = threadCpuMs();
        timer.start();
        step(i);
        ms.push_back(useCpu ? threadCpuMs() - cpu : double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

void measure(LogView &view, int rows, int repeats) {
    const LogReading base = reading(rows);
    // The view repaints its visible rows as the user would see it after each change.
    const auto shown = [&] { view.repaint(); };

    // A different reading every time, handed over as the controller does: indexed where it
    // was fetched (timed apart, it is off the main thread there), then moved in.
    IndexedLog changed;
    const Result index = time(repeats, [&](int) { changed = IndexedLog::of(base); });
    const Result load = time(
        repeats,
        [&](int) {
            view.setReading(std::move(changed));
            shown();
        },
        [&](int i) {
            changed = IndexedLog::of(base);
            changed.reading.now = base.now + i + 1;
        });
    const LogFilter filters[] = {LogFilter::failed, LogFilter::all, LogFilter::running, LogFilter::stopped};
    const Result filter = time(repeats, [&](int i) {
        view.setFilter(filters[i % 4]);
        shown();
    });
    view.setFilter(LogFilter::all);
    const LogSort sorts[] = {LogSort::duration, LogSort::tokens, LogSort::tools, LogSort::waited, LogSort::time};
    const Result sort = time(repeats, [&](int i) {
        view.setSort(sorts[i % 5]);
        shown();
    });
    // The reorder alone (filter, stable sort, model reset, selection, header), before any paint.
    const Result sortOnly = time(repeats, [&](int i) { view.setSort(sorts[i % 5]); });
    const Result filterOnly = time(repeats, [&](int i) { view.setFilter(filters[i % 4]); });
    view.setFilter(LogFilter::all);
    view.setSort(LogSort::time);
    view.selectRun(base.rows[std::size_t(rows / 2)].id);
    const Result select = time(repeats, [&](int i) {
        view.selectRun(base.rows[std::size_t((i * 7919) % rows)].id);
        shown();
    });
    std::printf("%7d rows  new reading %7.2f ms (worst %7.2f)  filter %7.2f ms (worst %7.2f)  "
                "sort %7.2f ms (worst %7.2f)  select by id %6.2f ms (worst %6.2f)\n",
                rows, load.median, load.worst, filter.median, filter.worst, sort.median, sort.worst, select.median,
                select.worst);
    std::printf("%7d rows  without painting: filter %7.2f ms (worst %7.2f)  sort %7.2f ms (worst %7.2f)\n", rows,
                filterOnly.median, filterOnly.worst, sortOnly.median, sortOnly.worst);
    std::printf("%7d rows  indexing a reading, off the main thread: %7.2f ms (worst %7.2f)\n", rows, index.median,
                index.worst);
}

}  // namespace

int main(int argc, char **argv) {
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    int rows = 5'000, repeats = 40;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--rows")) rows = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--repeats")) repeats = std::max(1, std::atoi(argv[++i]));
    }
    LogView view;
    view.resize(1100, 700);
    view.show();
    QApplication::processEvents();

    for (bool cpu : {false, true}) {
        useCpu = cpu;
        std::printf("%s\n", cpu ? "main thread CPU time:" : "wall time:");
        measure(view, rows, repeats);
        measure(view, 410'000, std::max(3, repeats / 8));
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory %.0f MB\n", double(usage.ru_maxrss) / 1024);
    return 0;
}
