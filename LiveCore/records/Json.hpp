#pragma once
// Shared field readers and writers for the Core's JSON records.
//
// Every record decodes with the same rules: keys match exactly, unknown keys are
// ignored, a required field must be present with its type, an optional field may be
// absent or null (the two are the same), floating-point fields accept integers.
// Decoding failures throw RecordDecodeError naming the path of the offending field.
// Encoding leaves absent optionals out, so the Core's bodies round-trip.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarsel {

// A body or value that does not have the shape of the record it should be.
class RecordDecodeError : public std::runtime_error {
public:
    explicit RecordDecodeError(const std::string &problem);
    RecordDecodeError(std::string path, std::string problem);

    // Where the fault is ("health.fault.remedy", "rows[3].status"); empty at the top.
    const std::string &path() const noexcept { return path_; }
    // What is wrong there ("is missing", "expected a string, got null").
    const std::string &problem() const noexcept { return problem_; }

    // The same fault seen from one level up: `step` is a key or an "[index]".
    RecordDecodeError inside(std::string_view step) const;

private:
    std::string path_;
    std::string problem_;
};

namespace records {

using Json = nlohmann::json;

// "a string", "an integer", "null" ... for error texts.
std::string describe(const Json &value);

// Throws unless `value` is a JSON object.
const Json &expectObject(const Json &value);

template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T> struct IsStringMap<std::map<std::string, T>> : std::true_type {};

std::string readString(const Json &value);
bool readBool(const Json &value);
std::int64_t readInt64(const Json &value);
std::int32_t readInt32(const Json &value);
double readDouble(const Json &value);

// Decodes one value of type T; records are found through their from_json.
template <class T> T decode(const Json &value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return readString(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return readBool(value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return readInt64(value);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return readInt32(value);
    } else if constexpr (std::is_same_v<T, double>) {
        return readDouble(value);
    } else if constexpr (IsVector<T>::value) {
        if (!value.is_array())
            throw RecordDecodeError("expected an array, got " + describe(value));
        T out;
        out.reserve(value.size());
        std::size_t index = 0;
        for (const auto &element : value) {
            try {
                out.push_back(decode<typename T::value_type>(element));
            } catch (const RecordDecodeError &e) {
                throw e.inside("[" + std::to_string(index) + "]");
            }
            ++index;
        }
        return out;
    } else if constexpr (IsStringMap<T>::value) {
        if (!value.is_object())
            throw RecordDecodeError("expected an object, got " + describe(value));
        T out;
        for (const auto &[key, element] : value.items()) {
            try {
                out.emplace(key, decode<typename T::mapped_type>(element));
            } catch (const RecordDecodeError &e) {
                throw e.inside(key);
            }
        }
        return out;
    } else {
        T out{};
        from_json(value, out);
        return out;
    }
}

// A required field of `object` (which must be an object).
template <class T> T required(const Json &object, const char *key) {
    auto found = object.find(key);
    if (found == object.end()) throw RecordDecodeError(key, "is missing");
    try {
        return decode<T>(*found);
    } catch (const RecordDecodeError &e) {
        throw e.inside(key);
    }
}

// An optional field: absent and null both give nothing.
template <class T> std::optional<T> optional(const Json &object, const char *key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    try {
        return decode<T>(*found);
    } catch (const RecordDecodeError &e) {
        throw e.inside(key);
    }
}

// Writes a field; an absent optional writes nothing at all.
template <class T> void put(Json &object, const char *key, const T &value) {
    object[key] = value;
}
template <class T> void put(Json &object, const char *key, const std::optional<T> &value) {
    if (value) object[key] = *value;
}

}  // namespace records

// Parses a body. Text that is not JSON throws RecordDecodeError with the parser's
// own description.
nlohmann::json parseBody(std::string_view body);

// decodeValue<CoreHealth>(json) decodes a parsed value, decodeBody<CoreHealth>(text)
// parses and decodes a body; both throw only RecordDecodeError.

template <class T> T decodeValue(const nlohmann::json &value) {
    return records::decode<T>(value);
}

template <class T> T decodeBody(std::string_view body) {
    return records::decode<T>(parseBody(body));
}

// Compact JSON text of a record; text that is not valid UTF-8 is replaced, never thrown.
template <class T> std::string encodeRecord(const T &record) {
    nlohmann::json value = record;
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The counterpart of decodeBody.
template <class T> std::string encodeBody(const T &record) {
    return encodeRecord(record);
}

}  // namespace tarsel
