#pragma once
// A reader of the residual projection ("TSLR") bytes, as a host would write one from
// the format alone. Strict: a wrong magic, a short or overlong buffer, or a count the
// bytes cannot hold throws, so a test that decodes a projection also proves its length.
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tslr {

struct Row {
    std::array<uint8_t, 9> tints{};  // points 0, 24 and 47: red, green, blue each
    uint8_t articulation = 0;
    std::array<int, 48> y{};         // quarter view units
    int escapes = 0;                 // points written as 0x80 + absolute value
    std::array<uint8_t, 12> slopes{};
    std::array<uint8_t, 6> dashes{};
    size_t bytes = 0;

    int slope(int segment) const { return (slopes[segment / 4] >> (2 * (segment % 4))) & 3; }
    bool drawn(int segment) const { return (dashes[segment / 8] >> (segment % 8)) & 1; }
};

struct Layer {
    uint8_t row_count = 0;
    std::array<uint8_t, 4> fill{};    // red, green, blue, alpha × 255
    std::array<uint8_t, 4> widths{};  // sixteenths of a view unit, by slope bucket
    std::array<uint8_t, 4> alphas{};  // × 255, by slope bucket
    std::vector<Row> rows;
};

struct Core {
    int x = 0, y = 0;  // quarter view units
    uint8_t radius = 0, red = 0, green = 0, blue = 0, weight = 0;
};

struct Projection {
    uint16_t version = 0, width = 0, height = 0;
    uint8_t columns = 0, layer_count = 0, core_count = 0, reserved = 0;
    std::array<Layer, 3> layers;
    std::vector<Core> cores;
};

class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    size_t at() const { return at_; }
    bool done() const { return at_ == n_; }
    uint8_t u8() {
        if (at_ >= n_) throw std::runtime_error("TSLR: truncated at byte " + std::to_string(at_));
        return p_[at_++];
    }
    uint16_t u16() {
        uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
    int i16() { return static_cast<int16_t>(u16()); }

private:
    const uint8_t *p_;
    size_t n_, at_ = 0;
};

inline Row read_row(Reader &r) {
    Row row;
    const size_t start = r.at();
    for (auto &b : row.tints) b = r.u8();
    row.articulation = r.u8();
    row.y[0] = r.i16();
    for (int j = 1; j < 48; ++j) {
        const uint8_t b = r.u8();
        if (b == 0x80) {
            row.y[j] = r.i16();
            ++row.escapes;
        } else {
            row.y[j] = row.y[j - 1] + static_cast<int8_t>(b);
        }
    }
    for (auto &b : row.slopes) b = r.u8();
    for (auto &b : row.dashes) b = r.u8();
    row.bytes = r.at() - start;
    return row;
}

inline Projection read(const std::vector<uint8_t> &bytes) {
    Reader r(bytes.data(), bytes.size());
    Projection p;
    const char magic[4] = {'T', 'S', 'L', 'R'};
    for (char c : magic)
        if (r.u8() != static_cast<uint8_t>(c)) throw std::runtime_error("TSLR: bad magic");
    p.version = r.u16();
    p.width = r.u16();
    p.height = r.u16();
    p.columns = r.u8();
    p.layer_count = r.u8();
    p.core_count = r.u8();
    p.reserved = r.u8();
    if (p.columns != 48 || p.layer_count != 3) throw std::runtime_error("TSLR: unexpected shape");
    for (Layer &layer : p.layers) {
        layer.row_count = r.u8();
        for (auto &b : layer.fill) b = r.u8();
        for (auto &b : layer.widths) b = r.u8();
        for (auto &b : layer.alphas) b = r.u8();
        for (int i = 0; i < layer.row_count; ++i) layer.rows.push_back(read_row(r));
    }
    for (int i = 0; i < p.core_count; ++i) {
        Core c;
        c.x = r.i16();
        c.y = r.i16();
        c.radius = r.u8();
        c.red = r.u8();
        c.green = r.u8();
        c.blue = r.u8();
        c.weight = r.u8();
        p.cores.push_back(c);
    }
    if (!r.done()) throw std::runtime_error("TSLR: " + std::to_string(bytes.size() - r.at()) + " bytes left over");
    return p;
}

}  // namespace tslr
