#pragma once
// The app's only speaker of the Core's HTTP protocol.
//
// One client is bound to one Core base URL and holds no mutable state, so any number
// of threads may use it at once. Every operation is a blocking call meant for a worker
// thread: it ends within milliseconds once its stop token is requested (throwing
// CoreTransportError with reason `cancelled`).
//
// Errors a caller sees:
// - CoreTransportError: no HTTP answer (refused connection, idle timeout, cancelled);
// - CoreClientError: an HTTP status the operation does not expect, a refused landscape
//   contract, an unreadable landscape, or an answer too large to hold;
// - RecordDecodeError: any other answer whose body does not decode.
//
// Timeouts are idle timeouts: how long a request may wait for more data, not a cap on
// the whole transfer. The connect part keeps milliseconds; the "no more data" part
// counts whole seconds (at least one), so a 0.5 s probe may wait up to a second for
// a silent server. Query values are percent-encoded leaving only the unreserved
// characters of RFC 3986, so a "+" in an id reaches the Core as "+", not as a space.
// The Core is on loopback: no proxy is ever used, whatever the environment says.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "records/ActivityReading.hpp"
#include "records/CoreHealth.hpp"
#include "records/CoreObservation.hpp"
#include "records/Inspection.hpp"
#include "records/LogReading.hpp"
#include "records/ReadingRequest.hpp"
#include "records/SourceEntry.hpp"
#include "records/TodayReading.hpp"

#include "CoreHttp.hpp"

namespace tarsel {

class CoreClientError : public std::exception {
public:
    enum class Kind { status, refused, malformed };

    // what + " answered " + code
    static CoreClientError status(std::string what, long code);
    static CoreClientError refused(std::string text);
    static CoreClientError malformed(std::string text);

    Kind kind() const noexcept { return kind_; }
    // The operation's word for `status` ("health", "today" ...), the text otherwise.
    const std::string &text() const noexcept { return text_; }
    // The HTTP status of a `status` error; 0 otherwise.
    long code() const noexcept { return code_; }
    const std::string &description() const noexcept { return description_; }
    const char *what() const noexcept override { return description_.c_str(); }

    bool operator==(const CoreClientError &other) const {
        return kind_ == other.kind_ && text_ == other.text_ && code_ == other.code_;
    }

private:
    CoreClientError(Kind kind, std::string text, long code);
    Kind kind_;
    std::string text_;
    long code_;
    std::string description_;
};

// An accepted landscape answer.
struct LandscapeDelivery {
    std::string json;  // the whole body exactly as received; what the engine reads
    std::string window;  // the envelope's "window", "TODAY" when absent
    std::optional<CoreObservation> observation;  // the envelope's "health"
    std::int64_t running = 0;  // disturbances whose status is exactly "running"
    std::int64_t waiting = 0;  // ... exactly "waiting"

    bool operator==(const LandscapeDelivery &) const = default;
};

// The per-operation idle timeouts and the largest answer a client holds. The defaults
// are the protocol's; tests and the feed may pass shorter ones.
struct CoreClientLimits {
    std::chrono::milliseconds collect{60'000};
    std::chrono::milliseconds inspect{10'000};
    std::chrono::milliseconds today{20'000};
    std::chrono::milliseconds log{20'000};
    std::chrono::milliseconds activity{90'000};
    std::chrono::milliseconds sources{10'000};
    std::chrono::milliseconds landscape{60'000};
    std::size_t maxBodyBytes = std::size_t{256} << 20;
};

class CoreClient {
public:
    static constexpr std::string_view landscapeContract = "tarsel.landscape";
    static constexpr std::int64_t landscapeVersion = 1;
    // The idle limit of a request that carries no timeout of its own.
    static constexpr std::chrono::milliseconds sessionTimeout{120'000};
    static constexpr std::string_view clientHeader = "X-Tarsel-Client";
    static constexpr std::string_view clientHeaderValue = "desktop";

    // Yes exactly when health.contract maps landscapeContract to landscapeVersion.
    static bool compatible(const CoreHealth &health);

    // `base` is "http://host:port" (a trailing "/" or a path prefix is fine).
    explicit CoreClient(std::string base, CoreClientLimits limits = {});

    const std::string &base() const noexcept { return base_; }
    const CoreClientLimits &limits() const noexcept { return limits_; }

    CoreHealth health(std::chrono::milliseconds timeout, std::stop_token stop = {}) const;
    // Nothing when the Core stored the window; the store's refusal text on a 503.
    std::optional<std::string> collect(std::int64_t from, std::int64_t to,
                                       std::stop_token stop = {}) const;
    // Nothing when the Core has nothing to say about that kind and id (404).
    std::optional<Inspection> inspect(std::string_view kind, std::string_view id,
                                      std::stop_token stop = {}) const;
    TodayReading today(std::stop_token stop = {}) const;
    LogReading log(std::stop_token stop = {}) const;
    // Nothing on a 404. `view` adds "view=live".
    std::optional<ActivityReading> reading(const ReadingRequest &request, bool view,
                                           std::stop_token stop = {}) const;
    std::vector<SourceEntry> sources(std::stop_token stop = {}) const;
    LandscapeDelivery landscape(std::stop_token stop = {}) const;

    // Reads a landscape answer's body (status 200): the envelope checks and counts.
    static LandscapeDelivery deliveryFrom(std::string body);

private:
    std::string base_;
    CoreClientLimits limits_;
};

// The supervisor's probes for an older Core. They go out without the client header,
// as an older Core expects plain requests.
struct CoreProbe {
    static constexpr std::chrono::milliseconds scanTimeout{500};
    static constexpr std::chrono::milliseconds watchTimeout{1000};
    static constexpr std::chrono::milliseconds stateTimeout{60'000};

    // Scanning: GET base/api/detail?type=machine&id=probe answers 200 with a JSON
    // object that has "events" and whose "type" is the string "machine".
    // Any error, including a cancelled request, is a no.
    static bool machine(std::string_view base, std::stop_token stop = {},
                        std::chrono::milliseconds timeout = scanTimeout);

    // Watching a known older Core: the same request answers 200 (body not read).
    static bool stillThere(std::string_view base, std::stop_token stop = {},
                           std::chrono::milliseconds timeout = watchTimeout);

    // GET base/api/state: the "store"."path" string, or nothing on any error or shape.
    static std::optional<std::string> storePath(std::string_view base, std::stop_token stop = {},
                                                std::chrono::milliseconds timeout = stateTimeout);
};

}  // namespace tarsel
