/*
 * Decodes the Core's first output line into an Announce and checks a base URL by hand. The URL
 * check requires an http or https scheme and an authority that is either a bracketed address or a
 * host, each with an optional numeric port. Any path, query or fragment must be printable ASCII
 * without the rejected characters. Neither function lets an exception out: both answer with an
 * empty optional or false.
 */
#include "CoreAnnouncement.hpp"

#include <cctype>

#include "records/Json.hpp"

namespace tarsel {

std::optional<Announce> decodeAnnounce(std::string_view line) {
    // With exceptions disabled, bad JSON comes back as a discarded value instead of a throw. The
    // try block below catches whatever the field helpers throw, such as a non-string "event".
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    try {
        Announce out;
        out.event = records::required<std::string>(value, "event");
        out.url = records::optional<std::string>(value, "url");
        out.message = records::optional<std::string>(value, "message");
        out.remedy = records::optional<std::string>(value, "remedy");
        return out;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

bool hostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '~' ||
           c == '%';
}

bool pathChar(char c) {
    auto u = static_cast<unsigned char>(c);
    // Rejects space, control bytes, DEL and every non-ASCII byte before the switch looks at the
    // listed characters.
    if (u <= 0x20 || u >= 0x7F) return false;
    switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
        return false;
    default:
        return true;
    }
}

}  // namespace

bool isValidBaseUrl(std::string_view text) {
    std::string_view rest;
    if (startsWithNoCase(text, "http://"))
        rest = text.substr(7);
    else if (startsWithNoCase(text, "https://"))
        rest = text.substr(8);
    else
        return false;
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    for (char c : tail)
        if (!pathChar(c)) return false;

    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        // "[]" is rejected because the closing bracket sits at index 1. Inside the brackets, only
        // hex digits, ':' and '.' are accepted.
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : authority.substr(1, close - 1))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
            if (port.empty()) return false;
        }
    } else {
        size_t colon = authority.find(':');
        std::string_view host = authority.substr(0, colon);
        if (host.empty()) return false;
        for (char c : host)
            if (!hostChar(c)) return false;
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    // The length check comes before the loop, so an overlong port like "123456" cannot overflow
    // `value`. "65536" passes this check but fails the final comparison.
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // With no port, `value` stays 0 and the URL is accepted; the port "0" is accepted the same
    // way.
    return value <= 65535;
}

}  // namespace tarsel
