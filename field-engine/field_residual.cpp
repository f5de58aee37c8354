/*
 * Turns the GPU's projected sheet points into a compact little-endian byte stream. The stream
 * holds a header, then for each of three layers a style block followed by rows of 48 points, then
 * the on-screen cores. Each row keeps three tint samples, a mean articulation, delta-coded y in
 * quarter pixels, 2-bit slope buckets and a per-segment dash bitmask. residual_rows decides how
 * many rows the GPU projects. encode_residual reads the same packed parameter blocks the shaders
 * read, so its scale, clock and rectangle match the frame.
 */
#include "field_residual.hpp"

#include <algorithm>
#include <cmath>

namespace field {

namespace {

// Appends bytes low first. i16 saturates to the int16 range before the two's-complement cut: −1
// writes ff ff, and 40000 writes 32767 as ff 7f.
class Writer {
public:
    std::vector<uint8_t> bytes;
    void u8(int v) { bytes.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) {
        u8(v & 0xff);
        u8((v >> 8) & 0xff);
    }
    void i16(long v) { u16(static_cast<uint16_t>(static_cast<int16_t>(std::clamp<long>(v, -32768, 32767)))); }
};

uint8_t byte_clamped(double v, int lo, int hi) {
    return static_cast<uint8_t>(std::clamp<long>(std::lround(v), lo, hi));
}
// Converts to quarter pixels, e.g. 10.3 → 41. NaN and infinity become 0, and the ±1e9 clamp keeps
// lround within long.
long quarter(double v) {
    return std::isfinite(v) ? std::lround(std::clamp(v * 4, -1e9, 1e9)) : 0;
}
long saturated16(long v) { return std::clamp<long>(v, -32768, 32767); }

constexpr double width_buckets[4] = {0.75, 1.0, 1.35, 1.8};
constexpr double alpha_buckets[4] = {0.17, 0.32, 0.60, 0.98};

// Buckets a slope already capped at 1: 0.05 → 0, 0.2 → 1, 0.5 → 2, 0.9 → 3.
int slope_bucket(double s) { return s > 0.62 ? 3 : s > 0.30 ? 2 : s > 0.11 ? 1 : 0; }

// A non-finite articulation reads as fully articulated (1.0); the floor is 0.1.
double clamp_artic(double a) { return std::clamp(std::isfinite(a) ? a : 1.0, 0.1, 1.0); }

void write_row(Writer &w, const ResidualPoint *p, const float *block, double view_w) {
    // Three bytes of tint, low byte first, at the first, middle and last of the 48 points.
    for (int j : {0, 24, 47}) {
        w.u8(p[j].tint & 0xff);
        w.u8((p[j].tint >> 8) & 0xff);
        w.u8((p[j].tint >> 16) & 0xff);
    }
    double mean = 0;
    for (int j = 0; j < 48; ++j) mean += p[j].articulation;
    w.u8(byte_clamped(clamp_artic(mean / 48) * 255, 0, 255));

    // The first y is written as an absolute int16. Each later y is written as a signed-byte delta
    // when it lies within ±127; otherwise the escape byte 0x80 is written, then the absolute
    // int16. Example: y = 10, 10.5, 60 gives quarters 40, 42, 240, written as i16 40, byte 2, then
    // 0x80 and i16 240, because 198 exceeds 127.
    long previous = saturated16(quarter(p[0].y));
    w.i16(previous);
    for (int j = 1; j < 48; ++j) {
        long q = saturated16(quarter(p[j].y));
        long d = q - previous;
        if (d >= -127 && d <= 127) {
            w.u8(static_cast<int>(static_cast<int8_t>(d)));
        } else {
            w.u8(0x80);
            w.i16(q);
        }
        previous = q;
    }

    double k = block[slot_view * 4 + 2];
    double step = block[slot_layer * 4 + 1];
    uint8_t slopes[12] = {};
    // 47 segments at 2 bits each, four to a byte, fill 12 bytes; the last byte holds three. The
    // slope is |Δy| over the layer's step, capped at 1.
    for (int l = 0; l < 47; ++l) {
        double s = std::min(1.0, std::abs(double(p[l + 1].y) - p[l].y) / step);
        slopes[l / 4] |= static_cast<uint8_t>(slope_bucket(std::isfinite(s) ? s : 0) << (2 * (l % 4)));
    }
    for (uint8_t b : slopes) w.u8(b);

    double x0 = block[slot_rect * 4 + 0], parallax = block[slot_layer2 * 4 + 2];
    uint8_t dashes[6] = {};
    // Segments with articulation above 0.85 are always drawn. Otherwise the dash length grows as
    // articulation falls, and the midpoint's world x picks a phase in a 2.2·dash period. The
    // segment is drawn when the phase is at most 1.15/2.2 ≈ 0.52. The 47 bits go into 6 bytes.
    for (int l = 0; l < 47; ++l) {
        double a = clamp_artic((double(p[l].articulation) + p[l + 1].articulation) / 2);
        bool drawn = true;
        if (a <= 0.85) {
            double dash = (1 - a) * 9 + 1.5;
            double xw = x0 + (l / 47.0 * view_w - parallax) / k;
            double v = k * xw * 0.7 / (2.2 * dash);
            double phase = v - std::floor(v);
            drawn = !(2.2 * dash * phase > 1.15 * dash);
        }
        if (drawn) dashes[l / 8] |= static_cast<uint8_t>(1 << (l % 8));
    }
    for (uint8_t b : dashes) w.u8(b);
}

}  // namespace

// Each layer gets (grid rows + 1) / 2 rows, capped at 256, the row count the residual buffers
// hold. A grid of 7 rows gives 4, and one of 600 gives 256.
ResidualRows residual_rows(const Packed &packed) {
    ResidualRows rows{};
    for (size_t l = 0; l < 3; ++l) {
        auto grid_rows = static_cast<uint32_t>(packed.param(block_far + l, slot_grid)[1]);
        rows[l] = std::min<uint32_t>((grid_rows + 1) / 2, 256);
    }
    return rows;
}

CoreLook core_look(const float *d, double k, double t) {
    double freq = d[4], phase = d[5], status = d[6], energy = d[7], artic = d[8];
    struct Status {
        uint8_t r, g, b;
        double pulse;
    } s;
    if (status < 0.5) s = {240, 195, 116, 0.55 + 0.35 * std::sin(2 * freq * t + phase)};
    else if (status < 1.5) s = {150, 175, 196, 0.40 + 0.08 * std::sin(0.6 * t)};
    else if (status < 2.5) s = {206, 104, 90, 0.50 + 0.50 * std::sin(30 * t)};
    else if (status < 3.5) s = {180, 210, 175, 0.35};
    else s = {230, 227, 219, 0.15};
    bool failed = status >= 1.5 && status < 2.5;
    double radius = std::max(2.4, 3.4 * k) * (failed ? 1.3 : 1.0) * 3.2;
    double weight = s.pulse * 0.9 * std::clamp(energy, 0.0, 1.0) * (0.22 + 0.78 * artic);
    return {s.r, s.g, s.b, radius, weight};
}

std::vector<uint8_t> encode_residual(const Packed &packed, const std::array<std::vector<ResidualPoint>, 3> &points,
                                     double view_w, double view_h) {
    const float *far = packed.param(block_far, slot_rect);
    double k = far[slot_view * 4 + 2], t = far[slot_view * 4 + 3];
    double rx = far[slot_rect * 4 + 0], ry = far[slot_rect * 4 + 1];

    Writer cores;
    int core_count = 0;
    // At most 255 cores, since the count is stored in one byte. A core whose disc, of radius r
    // around its screen centre, lies wholly off the viewport is skipped and does not count.
    for (uint32_t i = 0; i < packed.disturbance_count && core_count < 255; ++i) {
        const float *d = &packed.disturbances[i * disturbance_vec4s * 4];
        CoreLook look = core_look(d, k, t);
        double cx = (d[0] - rx) * k, cy = (d[1] - ry) * k, r = look.radius;
        if (cx + r < 0 || cy - r > view_h || cx - r > view_w || cy + r < 0) continue;
        cores.i16(quarter(cx));
        cores.i16(quarter(cy));
        cores.u8(byte_clamped(4 * r, 1, 255));
        cores.u8(look.r);
        cores.u8(look.g);
        cores.u8(look.b);
        cores.u8(byte_clamped(std::clamp(look.weight, 0.0, 1.0) * 255, 0, 255));
        ++core_count;
    }

    Writer out;
    // The header is 'TSLR', version 1, the width and height rounded and clamped to 1–65535, 48
    // points per row, 3 layers, the core count and a zero byte.
    for (char c : {'T', 'S', 'L', 'R'}) out.u8(c);
    out.u16(1);
    out.u16(static_cast<uint32_t>(std::clamp<long>(std::lround(view_w), 1, 65535)));
    out.u16(static_cast<uint32_t>(std::clamp<long>(std::lround(view_h), 1, 65535)));
    out.u8(48);
    out.u8(3);
    out.u8(core_count);
    out.u8(0);

    for (size_t l = 0; l < 3; ++l) {
        const float *block = packed.param(block_far + l, slot_rect);
        const SheetLayer &layer = sheet_layers[l];
        Writer rows;
        int written = 0;
        const auto &pts = points[l];
        // Only whole 48-point rows are read. A row lying wholly more than 32 px above or below the
        // viewport is skipped, and at most 255 rows per layer are written.
        for (size_t row = 0; row + 48 <= pts.size() && written < 255; row += 48) {
            const ResidualPoint *p = &pts[row];
            bool above = std::all_of(p, p + 48, [](const ResidualPoint &q) { return q.y < -32; });
            bool below = std::all_of(p, p + 48, [&](const ResidualPoint &q) { return q.y > view_h + 32; });
            if (above || below) continue;
            write_row(rows, p, block, view_w);
            ++written;
        }
        out.u8(written);
        out.u8(static_cast<int>(layer.fill_r));
        out.u8(static_cast<int>(layer.fill_g));
        out.u8(static_cast<int>(layer.fill_b));
        out.u8(byte_clamped(layer.fill_alpha * 255, 0, 255));
        // Four line widths, scaled by the scale capped at 2.1, and four alphas, each stored as a
        // byte of at least 1.
        for (double w : width_buckets) out.u8(byte_clamped(16 * w * std::min(k, 2.1) * layer.line_width, 1, 255));
        for (double b : alpha_buckets) out.u8(byte_clamped(b * layer.line_alpha * 255, 1, 255));
        out.bytes.insert(out.bytes.end(), rows.bytes.begin(), rows.bytes.end());
    }
    // Cores come after every layer, so a reader finds them by walking all the layer blocks first.
    out.bytes.insert(out.bytes.end(), cores.bytes.begin(), cores.bytes.end());
    return out.bytes;
}

}  // namespace field
