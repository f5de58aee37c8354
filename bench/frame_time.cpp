// Frame time of the FIELD at 1200 × 750: fe_render into a host image plus its readback,
// then the GPU time of each pass from timestamps, and the engine's creation time; each
// for the frames right after the document arrives and again once it has settled.
//   build/bench/bench_frame_time [document.json ...] [--frames N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "engine.hpp"
#include "field_engine.h"
#include "host_image.hpp"

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint32_t W = 1200, H = 750;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void summary(const char *what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("  %-28s median %7.1f ms  best %7.1f ms  worst %7.1f ms\n", what, v[v.size() / 2], v.front(),
                v.back());
}

// How long the engine's clock runs (in frames of 0.1 s) before the settled frames: the
// document's plinths have faded in and stopped moving, as in a window left open.
constexpr int settle_frames = 130;

void time_frames(FeHandle *h, HostImage &image, int frames, double &clock, const char *what) {
    std::vector<double> frame_ms;
    for (int i = 0; i < frames; ++i) {
        auto t = Clock::now();
        fe_render(h, image.target(), W, H, 1.0 / 60, clock += 1.0 / 60);
        image.read();
        frame_ms.push_back(ms_since(t));
    }
    summary(what, frame_ms);
}

void time_passes(field::Engine &engine, VkImage target, int frames, double &clock, const char *phase) {
    std::vector<double> residue, bake, sheet;
    for (int i = 0; i < frames; ++i) {
        engine.render(target, W, H, 1.0 / 60, clock += 1.0 / 60);
        if (auto t = engine.gpu().pass_times()) {
            residue.push_back(t->residue);
            bake.push_back(t->field);
            sheet.push_back(t->sheet);
        }
    }
    if (residue.empty()) return;
    summary((std::string(phase) + " residue (GPU)").c_str(), residue);
    summary((std::string(phase) + " field bake (GPU)").c_str(), bake);
    summary((std::string(phase) + " sheet (GPU)").c_str(), sheet);
}

void bench(const std::string &path, int frames) {
    std::string doc = read_file(path);
    std::printf("%s (%d frames arriving, %d settled)\n", path.c_str(), frames, frames);

    auto created = Clock::now();
    char err[512];
    FeHandle *h = fe_create(err, sizeof err, W, H);
    if (!h) {
        std::printf("  %s\n", err);
        return;
    }
    std::printf("  engine creation              %7.1f ms (shader compilation and pipeline warm-up)\n", ms_since(created));
    fe_set_landscape(h, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), err, sizeof err);
    {
        // Arriving: the first frames after the document, its plinths still fading in.
        // Settled: after the document has been shown for a while.
        HostImage image(h, W, H);
        double clock = 0;
        time_frames(h, image, frames, clock, "arriving frame");
        for (int i = 0; i < settle_frames; ++i) fe_render(h, image.target(), W, H, 0.1, clock += 0.1);
        time_frames(h, image, frames, clock, "settled frame");
    }
    fe_destroy(h);

    // Per-pass GPU time, from the engine's timestamps.
    std::string error;
    auto ctx = field::VulkanContext::create(error);
    field::Engine engine(*ctx, W, H);
    engine.set_landscape(std::make_shared<field::Landscape>(field::Landscape::from_json(doc)));
    field::Image target = engine.gpu().create_image(W, H, field::target_format,
                                                    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    double clock = 0;
    time_passes(engine, target.image, std::min(frames, 20), clock, "arriving");
    for (int i = 0; i < settle_frames; ++i) engine.render(target.image, W, H, 0.1, clock += 0.1);
    time_passes(engine, target.image, std::min(frames, 20), clock, "settled");
    engine.gpu().wait_idle();
    engine.gpu().destroy(target);
}
}  // namespace

int main(int argc, char **argv) {
    int frames = 60;
    std::vector<std::string> docs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) frames = std::max(1, std::atoi(argv[++i]));
        else docs.push_back(argv[i]);
    }
    if (docs.empty()) docs = {std::string(TARSEL_FIXTURES) + "/busy-day.landscape.json",
                              std::string(TARSEL_FIXTURES) + "/worst-case.landscape.json"};
    for (const auto &d : docs) bench(d, frames);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory (max RSS): %.1f MB\n", usage.ru_maxrss / 1024.0);
    return 0;
}
