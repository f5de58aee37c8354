#pragma once
// The colours of the words over the FIELD: ink, the three project colours picked by
// a stable hash of the project's raw name, and the status colours of the FIELD's
// labels. Plain fractions so annotations can be built off the main thread.
#include <QColor>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarsel {

struct LabelColor {
    double r = 0, g = 0, b = 0, a = 1;

    // From 0-255 components and an alpha fraction.
    static constexpr LabelColor rgb(int red, int green, int blue, double alpha) {
        return {red / 255.0, green / 255.0, blue / 255.0, alpha};
    }
    constexpr LabelColor with(double alpha) const { return {r, g, b, alpha}; }

    static constexpr LabelColor ink(double alpha) { return rgb(230, 227, 219, alpha); }

    // The palette index of a raw project name: FNV-1a over the upper-cased UTF-8 bytes,
    // from an offset of our own so the colours are not those of any other FNV user.
    static int paletteIndex(std::string_view rawName) {
        if (rawName.empty()) return 1;
        const QByteArray bytes =
            QString::fromUtf8(rawName.data(), qsizetype(rawName.size())).toUpper().toUtf8();
        std::uint64_t hash = 0x14650fb0739d0383ull;
        for (const char c : bytes) {
            hash ^= std::uint8_t(c);
            hash *= 0x100000001b3ull;
        }
        return int(hash % 3);
    }
    static LabelColor project(std::string_view rawName) {
        switch (paletteIndex(rawName)) {
        case 0: return rgb(184, 204, 184, 0.92);
        case 1: return rgb(172, 193, 211, 0.96);
        default: return rgb(238, 235, 227, 0.96);
        }
    }

    static constexpr LabelColor status(std::string_view text) {
        if (text == "running") return rgb(240, 195, 116, 0.9);
        if (text == "waiting") return rgb(150, 175, 196, 0.9);
        if (text == "failed") return rgb(226, 124, 108, 1.0);
        if (text == "completed") return rgb(180, 210, 175, 0.75);
        return ink(0.82);
    }

    // Out-of-range or non-finite components (from a hostile document) are clamped, never passed on.
    QColor qColor() const {
        auto unit = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : (v > 0 ? 1.0 : 0.0); };
        return QColor::fromRgbF(float(unit(r)), float(unit(g)), float(unit(b)), float(unit(a)));
    }

    bool operator==(const LabelColor &) const = default;
};

}  // namespace tarsel
