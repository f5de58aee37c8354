/*
 * Implements the decode error and the shared readers used by every record's from_json. Each reader
 * checks one JSON type and throws RecordDecodeError naming what it found. required and optional
 * then add the key to the error, and decode adds an index or map key, as the error climbs back up
 * through inside().
 */
#include "records/Json.hpp"

#include <cmath>

namespace tarsel {

RecordDecodeError::RecordDecodeError(const std::string &problem)
    : std::runtime_error(problem), problem_(problem) {}

// With an empty path the message is just the problem; otherwise it reads like "rows[3].status: is
// missing".
RecordDecodeError::RecordDecodeError(std::string path, std::string problem)
    : std::runtime_error(path.empty() ? problem : path + ": " + problem),
      path_(std::move(path)),
      problem_(std::move(problem)) {}

// Builds the path outward from the innermost field. Step "fault" over "remedy" gives
// "fault.remedy", and step "rows" over "[3].status" gives "rows[3].status", with no dot before a
// bracket.
RecordDecodeError RecordDecodeError::inside(std::string_view step) const {
    std::string path(step);
    if (!path_.empty()) {
        if (path_.front() != '[') path += '.';
        path += path_;
    }
    return RecordDecodeError(std::move(path), problem_);
}

namespace records {

std::string describe(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    // Integers show their value, e.g. "the integer 5000000000", so a range error names the number
    // that failed.
    case Json::value_t::number_unsigned: return "the integer " + value.dump();
    case Json::value_t::number_float: return "the number " + value.dump();
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
    }
    return "an unknown value";
}

const Json &expectObject(const Json &value) {
    if (!value.is_object()) throw RecordDecodeError("expected an object, got " + describe(value));
    return value;
}

std::string readString(const Json &value) {
    if (!value.is_string()) throw RecordDecodeError("expected a string, got " + describe(value));
    return value.get_ref<const std::string &>();
}

bool readBool(const Json &value) {
    if (!value.is_boolean()) throw RecordDecodeError("expected a boolean, got " + describe(value));
    return value.get<bool>();
}

std::int64_t readInt64(const Json &value) {
    // Unsigned values above the int64 maximum, such as 9223372036854775808, cannot be stored and
    // are rejected here instead of wrapping negative.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw RecordDecodeError("expected a 64-bit integer, got " + describe(value));
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // An integral number written with a fraction or exponent ("3.0", "1e3") is still
        // that integer; anything with a real fraction is not.
        double d = value.get<double>();
        // The lower bound is -2^63 inclusive and the upper bound 2^63 exclusive, exactly the int64
        // range. So 1e3 gives 1000, while 2.5, infinity and 1e19 fall through to the error.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    throw RecordDecodeError("expected an integer, got " + describe(value));
}

std::int32_t readInt32(const Json &value) {
    std::int64_t wide;
    try {
        wide = readInt64(value);
    } catch (const RecordDecodeError &) {
        throw RecordDecodeError("expected a 32-bit integer, got " + describe(value));
    }
    if (wide < std::numeric_limits<std::int32_t>::min() ||
        wide > std::numeric_limits<std::int32_t>::max())
        throw RecordDecodeError("expected a 32-bit integer, got " + describe(value));
    return static_cast<std::int32_t>(wide);
}

double readDouble(const Json &value) {
    // Integers are accepted too; a huge integer is converted to double, and precision beyond 2^53
    // may be lost.
    if (!value.is_number()) throw RecordDecodeError("expected a number, got " + describe(value));
    return value.get<double>();
}

}  // namespace records

nlohmann::json parseBody(std::string_view body) {
    try {
        return nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception &e) {
        // Parser failures are turned into RecordDecodeError, so callers of decodeBody need to
        // catch only one type.
        throw RecordDecodeError(std::string("the body is not JSON: ") + e.what());
    }
}

}  // namespace tarsel
