// Latency of fe_input and fe_pick on one thread while another renders continuously.
//   build/bench/bench_input_latency [landscape.json] [seconds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "field_engine.h"
#include "host_image.hpp"

namespace {
using Clock = std::chrono::steady_clock;

// Sorts the samples in place and reads quantile q at index ⌊q·n⌋, capped at n − 1. With 1,000
// samples, p50 reads index 500, p99 index 990 and p99.9 index 999.
void report(const char *name, std::vector<double> &us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    std::printf("%-9s n=%zu  p50 %.2f us  p99 %.2f us  p99.9 %.2f us  max %.1f us\n", name, us.size(), at(0.5),
                at(0.99), at(0.999), us.back());
}
}  // namespace

// Creates one engine handle and loads the landscape if the file had bytes. A renderer thread then
// draws as fast as it can while this thread times fe_input and fe_pick separately. The renderer is
// stopped and joined before the reports and before fe_destroy.
int main(int argc, char **argv) {
    std::string path = argc > 1 ? argv[1] : std::string(TARSEL_FIXTURES) + "/busy-day.landscape.json";
    double seconds = argc > 2 ? std::atof(argv[2]) : 5;
    char err[512] = "";
    FeHandle *h = fe_create(err, sizeof err, 1200, 750);
    if (!h) {
        std::fprintf(stderr, "%s\n", err);
        return 1;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    // A missing or unreadable file leaves doc empty, and the field is drawn empty. A failed load
    // prints err and the run goes on.
    if (!doc.empty() &&
        fe_set_landscape(h, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), err, sizeof err) == 1)
        std::fprintf(stderr, "%s\n", err);
    std::printf("document: %s\n", doc.empty() ? "(none, empty field)" : path.c_str());

    std::atomic<bool> done{false};
    std::atomic<long> frames{0};
    std::thread renderer([&] {
        HostImage image(h, 1200, 750);
        double now = 0;
        while (!done) {
            // The render clock advances a fixed 1/60 s per frame, whatever the real frame time.
            now += 1.0 / 60;
            fe_render(h, image.target(), 1200, 750, 1.0 / 60, now);
            ++frames;
        }
        fe_vk_queue_wait_idle(h);
    });

    std::vector<double> input_us, pick_us;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    FeHit hit;
    int i = 0;
    while (Clock::now() < end) {
        auto t0 = Clock::now();
        fe_input(h, 1, 0.5, -0.5, 0, 1.0);
        auto t1 = Clock::now();
        // The pick point sweeps x over 100–1099 and y over 100–699, with different periods, so the
        // same point recurs only every 3,000 picks.
        fe_pick(h, &hit, 100 + (i % 1000), 100 + (i % 600));
        auto t2 = Clock::now();
        input_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        pick_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        ++i;
        // The pause spaces the calls out so that they interleave with the renderer's frames.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
    renderer.join();
    std::printf("frames rendered meanwhile: %ld (%.1f/s)\n", frames.load(), frames.load() / seconds);
    report("fe_input", input_us);
    report("fe_pick", pick_us);
    fe_destroy(h);
    return 0;
}
