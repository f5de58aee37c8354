// field-render: renders a landscape document to a PNG through the engine's C interface.
//
//   field-render DOCUMENT.json OUT.png [--size WxH] [--scale S] [--zoom Z] [--center X,Y]
//                [--frames N] [--dt SECONDS] [--export] [--residual OUT.tslr]
//
// Frames are driven into a VkImage of the tool's own (a frame without a target never
// advances the engine clock), so fades and pulses can be watched by raising --frames.
// The last frame is written as it was drawn, or, with --export, as fe_export at --scale.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "field_engine.h"
#include "host_image.hpp"

namespace {

// The defaults are a 1200 × 750 view, camera centre (580, 406) at zoom 1, and 90 frames at 1/60 s,
// which is 1.5 s of engine time.
struct Options {
    std::string document, output, residual;
    double width = 1200, height = 750, scale = 1, zoom = 1, cx = 580, cy = 406, dt = 1.0 / 60;
    int frames = 90;
    bool export_image = false;
};

// Prints the problem and the usage text, then exits with status 2; --help takes this path too, so
// it also exits with 2.
[[noreturn]] void usage(const char *problem) {
    std::fprintf(stderr,
                 "field-render: %s\n"
                 "usage: field-render DOCUMENT.json OUT.png [--size WxH] [--scale S] [--zoom Z] [--center X,Y]\n"
                 "                    [--frames N] [--dt SECONDS] [--export] [--residual OUT.tslr]\n",
                 problem);
    std::exit(2);
}

// Options and the two positional arguments may come in any order. The value lambda consumes the
// next argument by advancing i, or reports that the option's value is missing.
Options parse(int argc, char **argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--help" || a == "-h") usage("renders a landscape document to a PNG");
        else if (a == "--size") {
            // "800x600" yields 800 and 600; anything that does not produce two numbers is
            // rejected.
            if (std::sscanf(value().c_str(), "%lfx%lf", &o.width, &o.height) != 2) usage("--size wants WxH");
        } else if (a == "--scale") o.scale = std::atof(value().c_str());
        else if (a == "--zoom") o.zoom = std::atof(value().c_str());
        else if (a == "--center") {
            if (std::sscanf(value().c_str(), "%lf,%lf", &o.cx, &o.cy) != 2) usage("--center wants X,Y");
        } else if (a == "--frames") o.frames = std::atoi(value().c_str());
        else if (a == "--dt") o.dt = std::atof(value().c_str());
        else if (a == "--export") o.export_image = true;
        else if (a == "--residual") o.residual = value();
        else if (!a.empty() && a[0] == '-') usage(("unknown option " + a).c_str());
        else positional.push_back(a);
    }
    if (positional.size() != 2) usage("wants a document and an output file");
    // The condition is written in negated form so that NaN fails as well, since every comparison
    // with NaN is false. A non-numeric --scale or --frames parses as 0 and is refused here.
    if (!(o.width >= 1 && o.height >= 1 && o.scale > 0 && o.frames >= 1)) usage("sizes, scale and frames must be positive");
    o.document = positional[0];
    o.output = positional[1];
    return o;
}

// Writes RGBA rows of w × 4 bytes each. Returns false if the file cannot be opened, if libpng
// jumps back here on an error, or if closing the file fails.
bool write_png(const std::string &path, const uint8_t *rgba, uint32_t w, uint32_t h) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // On a libpng error setjmp returns a second time, nonzero, and the cleanup below frees the
    // structs and closes the file.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < h; ++y) png_write_row(png, const_cast<uint8_t *>(rgba + static_cast<size_t>(y) * w * 4));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    std::ifstream in(o.document, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "field-render: cannot read %s\n", o.document.c_str());
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();

    char err[512] = "";
    FeHandle *h = fe_create(err, sizeof err, o.width, o.height);
    if (!h) {
        std::fprintf(stderr, "field-render: %s\n", err);
        return 1;
    }
    // Only result 1 is treated as a refusal; other results, such as the 2 the interface returns
    // for an unchanged document, go on to render.
    if (fe_set_landscape(h, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), err, sizeof err) == 1) {
        std::fprintf(stderr, "field-render: %s\n", err);
        fe_destroy(h);
        return 1;
    }
    // Place the camera: zoom about the centre, then keep the wanted world centre at the view's centre.
    if (o.zoom != 1) fe_input(h, 3, o.zoom, 0, 0, 0);
    // Called after the zoom, so the requested world point ends up at the view's centre at the
    // final zoom.
    fe_keep(h, o.cx, o.cy, o.width / 2, o.height / 2);

    // The pixel size is the view size times the scale, rounded; 1200 × 1.5 gives 1800.
    auto pw = static_cast<uint32_t>(std::lround(o.width * o.scale));
    auto ph = static_cast<uint32_t>(std::lround(o.height * o.scale));
    int status = 0;
    {
        HostImage image(h, pw, ph);
        FeFrame frame{};
        // Frame i is stamped (i + 1) × dt, so with the defaults the last frame is at 90/60 = 1.5
        // s. Only the last FeFrame is kept, for the summary line.
        for (int i = 0; i < o.frames; ++i) frame = fe_render(h, image.target(), pw, ph, o.dt, (i + 1) * o.dt);
        std::vector<uint8_t> rgba;
        // These start at the image size; the export path overwrites them with the exported size.
        uint32_t w = pw, hh = ph;
        if (o.export_image) {
            // The first call passes no buffer and only learns the length; the second fills the
            // buffer at that length.
            rgba.resize(fe_export(h, nullptr, 0, &w, &hh, o.scale));
            fe_export(h, rgba.data(), rgba.size(), &w, &hh, o.scale);
        } else {
            rgba = image.read();
            // The image holds BGRA, so swapping bytes 0 and 2 of each pixel gives the RGBA that
            // write_png expects.
            for (size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);  // BGRA → RGBA
        }
        if (!write_png(o.output, rgba.data(), w, hh)) {
            std::fprintf(stderr, "field-render: cannot write %s\n", o.output.c_str());
            status = 1;
        } else {
            std::printf("field-render: %s %ux%u, %d frames, %u disturbances, %u instances, zoom %.3g at (%.1f, %.1f)\n",
                        o.output.c_str(), w, hh, o.frames, frame.disturbances, frame.instances, frame.zoom, frame.cx,
                        frame.cy);
        }
        // Uses the same two-call pattern of size query, then fill. The file is written whether or
        // not the PNG succeeded.
        if (!o.residual.empty()) {
            std::vector<uint8_t> bytes(fe_export_residual(h, nullptr, 0));
            fe_export_residual(h, bytes.data(), bytes.size());
            std::ofstream(o.residual, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
        }
    }
    // The image's scope closes first because its destructor still calls into the handle, which has
    // to be alive until then.
    fe_destroy(h);
    return status;
}
