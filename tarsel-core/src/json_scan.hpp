#pragma once
// Small helpers over simdjson's On-Demand values for the log readers: tolerant
// number reading and short raw prefixes of strings (enough to recognise a marker
// such as "[Request interrupted by user" without unescaping a megabyte of text).
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarsel::core::scan {

using simdjson::ondemand::value;

// A whole, non-negative count; anything else (strings, NaN, negative) reads as 0.
inline std::int64_t count(value v) {
    simdjson::ondemand::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS || type != simdjson::ondemand::json_type::number) return 0;
    simdjson::ondemand::number n;
    if (v.get_number().get(n) != simdjson::SUCCESS) return 0;
    constexpr double kMax = 1e15;  // beyond any real token count; keeps sums finite
    switch (n.get_number_type()) {
        case simdjson::ondemand::number_type::signed_integer: {
            auto x = n.get_int64();
            return x < 0 ? 0 : (static_cast<double>(x) > kMax ? static_cast<std::int64_t>(kMax) : x);
        }
        case simdjson::ondemand::number_type::unsigned_integer: return static_cast<std::int64_t>(kMax);
        default: {
            double d = n.get_double();
            if (!(d >= 0)) return 0;
            return d > kMax ? static_cast<std::int64_t>(kMax) : static_cast<std::int64_t>(d);
        }
    }
}

// The string's value, or empty when it is not a string.
inline std::string_view text(value v) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) return {};
    return s;
}

// Up to `limit` bytes of a string's raw (still escaped) text, without reading it all.
inline std::string_view rawPrefix(value v, std::size_t limit = 64) {
    simdjson::ondemand::raw_json_string raw;
    if (v.get_raw_json_string().get(raw) != simdjson::SUCCESS) return {};
    const char *p = reinterpret_cast<const char *>(raw.raw());
    std::size_t n = 0;
    while (n < limit && p[n] != '"' && p[n] != '\0') {
        if (p[n] == '\\') {
            if (p[n + 1] == '\0') break;
            n += 2;
            continue;
        }
        ++n;
    }
    return {p, n > limit ? limit : n};
}

inline bool flag(value v) {
    bool b = false;
    if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
    return b;
}

// A parser grows to the longest line it has read and keeps that for good; past a
// megabyte it is replaced by a new one (which grows again only if it must).
inline void releaseIfGrown(simdjson::ondemand::parser &parser) {
    if (parser.capacity() > (1u << 20)) parser = simdjson::ondemand::parser{};
}

struct ReleaseParser {
    simdjson::ondemand::parser &parser;
    ~ReleaseParser() { releaseIfGrown(parser); }
};

inline bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace tarsel::core::scan
