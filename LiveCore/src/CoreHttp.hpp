#pragma once
// Plain blocking HTTP over libcurl for the Core link: idle timeouts, no proxy,
// no cookies, a cap on the body, and cancellation through a stop token that wakes
// the transfer at once.
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "records/ReadingRequest.hpp"

namespace tarsel {

// A request that got no HTTP answer at all.
class CoreTransportError : public std::runtime_error {
public:
    enum class Reason {
        cancelled,    // the caller's stop token was requested
        timedOut,     // no connection, or no data, within the request's timeout
        unreachable,  // connection refused, host not resolved
        failed,       // anything else the transport reports
    };
    CoreTransportError(Reason reason, const std::string &description)
        : std::runtime_error(description), reason_(reason) {}
    Reason reason() const noexcept { return reason_; }

private:
    Reason reason_;
};

namespace http {

struct Request {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    // Idle timeout: the connection must be made, and data must keep arriving, within it.
    std::chrono::milliseconds timeout{60'000};
    std::size_t maxBodyBytes = std::size_t{256} << 20;
};

struct Response {
    long status = 0;
    std::string body;
};

// Throws CoreTransportError when there is no HTTP answer, and
// CoreClientError::malformed when the body exceeds maxBodyBytes.
Response get(const Request &request, std::stop_token stop = {});

// Any method, with an optional body sent as it is (say its type in request.headers).
// The URL's path goes out exactly as given: "/../" is not folded away.
Response send(std::string_view method, const Request &request, std::string_view body = {},
              std::stop_token stop = {});

// Leaves only RFC 3986 unreserved characters (A-Z a-z 0-9 - . _ ~) as they are.
std::string percentEncode(std::string_view text);

// base + path as a path component, then "?name=value&..." when there are items.
std::string url(std::string_view base, std::string_view path,
                const std::vector<QueryItem> &items = {});

// The text of a body limit for error messages: "256 MiB", "1000 bytes".
std::string sizeText(std::size_t bytes);

}  // namespace http
}  // namespace tarsel
