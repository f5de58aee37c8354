#pragma once
// The first line a launched Core writes on its standard output.
#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

struct Announce {
    std::string event;  // "ready", "running", or a word for why it could not start
    std::optional<std::string> url;
    std::optional<std::string> message;
    std::optional<std::string> remedy;
    bool operator==(const Announce &) const = default;
};

// None unless the line is one JSON object with a string "event".
std::optional<Announce> decodeAnnounce(std::string_view line);

// Whether `text` is a usable Core base URL: "http://" or "https://", a host
// (a name, an IPv4 address or a bracketed IPv6 address), an optional port and
// path, and no spaces or control characters.
bool isValidBaseUrl(std::string_view text);

}  // namespace tarsel
