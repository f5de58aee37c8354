/*
 * Wraps the Core's HTTP API. Every CoreClient call goes through fetch, which sends a GET with the
 * client header, a per-call timeout and the body cap from CoreClientLimits. The call then maps the
 * status to a decoded record, an empty optional, or a CoreClientError. The landscape answer is
 * checked for contract, version and shape, but is passed on as its raw body in a
 * LandscapeDelivery. The CoreProbe functions send no client header and catch whatever http::get
 * throws, so they answer only with false or an empty optional.
 */
#include "CoreClient.hpp"

namespace tarsel {
namespace {

// The one thing the client reads of the landscape document itself.
struct Disturbance {
    std::string status;
};

void from_json(const nlohmann::json &j, Disturbance &out) {
    records::expectObject(j);
    out.status = records::required<std::string>(j, "status");
}

}  // namespace

CoreClientError::CoreClientError(Kind kind, std::string text, long code)
    : kind_(kind), text_(std::move(text)), code_(code) {
    // For example, status("health", 500) describes itself as "health answered 500". Refused and
    // malformed errors use their text unchanged.
    description_ = kind_ == Kind::status ? text_ + " answered " + std::to_string(code_) : text_;
}

CoreClientError CoreClientError::status(std::string what, long code) {
    return CoreClientError(Kind::status, std::move(what), code);
}

CoreClientError CoreClientError::refused(std::string text) {
    return CoreClientError(Kind::refused, std::move(text), 0);
}

CoreClientError CoreClientError::malformed(std::string text) {
    return CoreClientError(Kind::malformed, std::move(text), 0);
}

// Both parts must match: a missing contract name or a different version gives false.
bool CoreClient::compatible(const CoreHealth &health) {
    auto found = health.contract.find(std::string(landscapeContract));
    return found != health.contract.end() && found->second == landscapeVersion;
}

CoreClient::CoreClient(std::string base, CoreClientLimits limits)
    : base_(std::move(base)), limits_(limits) {}

namespace {

http::Response fetch(const std::string &base, std::string_view path,
                     const std::vector<QueryItem> &items, std::chrono::milliseconds timeout,
                     std::size_t maxBody, std::stop_token stop) {
    http::Request request;
    request.url = http::url(base, path, items);
    request.headers.push_back(std::string(CoreClient::clientHeader) + ": " +
                              std::string(CoreClient::clientHeaderValue));
    request.timeout = timeout;
    request.maxBodyBytes = maxBody;
    return http::get(request, std::move(stop));
}

}  // namespace

CoreHealth CoreClient::health(std::chrono::milliseconds timeout, std::stop_token stop) const {
    // Unlike the other calls, health takes its timeout from the caller rather than from the
    // limits.
    auto answer = fetch(base_, "/api/health", {}, timeout, limits_.maxBodyBytes, std::move(stop));
    if (answer.status != 200) throw CoreClientError::status("health", answer.status);
    return decodeBody<CoreHealth>(answer.body);
}

std::optional<std::string> CoreClient::collect(std::int64_t from, std::int64_t to,
                                               std::stop_token stop) const {
    auto answer = fetch(base_, "/api/collect",
                        {{"from", std::to_string(from)}, {"to", std::to_string(to)}},
                        limits_.collect, limits_.maxBodyBytes, std::move(stop));
    // Success is an empty optional. A 503 gives the refusal text, and any other status throws.
    if (answer.status == 200) return std::nullopt;
    if (answer.status == 503) {
        // A refusal is a result, not an error: whatever its body, the feed needs a text.
        try {
            // The fallback text below is used when the body cannot be decoded or carries no error.
            if (auto error = decodeBody<RefusalBody>(answer.body).error) return *error;
        } catch (const RecordDecodeError &) {
        }
        return std::string("the store refused writes");
    }
    throw CoreClientError::status("collect", answer.status);
}

std::optional<Inspection> CoreClient::inspect(std::string_view kind, std::string_view id,
                                              std::stop_token stop) const {
    auto answer = fetch(base_, "/api/inspect",
                        {{"kind", std::string(kind)}, {"id", std::string(id)}}, limits_.inspect,
                        limits_.maxBodyBytes, std::move(stop));
    if (answer.status == 200) return decodeBody<Inspection>(answer.body);
    // A 404 means nothing to inspect and is not an error; every other status except 200 throws.
    if (answer.status == 404) return std::nullopt;
    throw CoreClientError::status("inspect", answer.status);
}

TodayReading CoreClient::today(std::stop_token stop) const {
    auto answer = fetch(base_, "/api/today", {}, limits_.today, limits_.maxBodyBytes, std::move(stop));
    if (answer.status != 200) throw CoreClientError::status("today", answer.status);
    return decodeBody<TodayReading>(answer.body);
}

LogReading CoreClient::log(std::stop_token stop) const {
    auto answer = fetch(base_, "/api/log", {}, limits_.log, limits_.maxBodyBytes, std::move(stop));
    if (answer.status != 200) throw CoreClientError::status("log", answer.status);
    return decodeBody<LogReading>(answer.body);
}

std::optional<ActivityReading> CoreClient::reading(const ReadingRequest &request, bool view,
                                                   std::stop_token stop) const {
    auto items = request.queryItems();
    // The "view=live" item goes after the request's own items.
    if (view) items.push_back({"view", "live"});
    auto answer = fetch(base_, "/api/activity", items, limits_.activity, limits_.maxBodyBytes,
                        std::move(stop));
    if (answer.status == 200) return decodeBody<ActivityReading>(answer.body);
    if (answer.status == 404) return std::nullopt;
    throw CoreClientError::status("activity", answer.status);
}

std::vector<SourceEntry> CoreClient::sources(std::stop_token stop) const {
    auto answer =
        fetch(base_, "/api/sources", {}, limits_.sources, limits_.maxBodyBytes, std::move(stop));
    if (answer.status != 200) throw CoreClientError::status("sources", answer.status);
    return decodeBody<SourcesBody>(answer.body).sources;
}

LandscapeDelivery CoreClient::landscape(std::stop_token stop) const {
    auto answer = fetch(base_, "/api/landscape", {{"window", "live"}}, limits_.landscape,
                        limits_.maxBodyBytes, std::move(stop));
    if (answer.status != 200) throw CoreClientError::status("landscape", answer.status);
    return deliveryFrom(std::move(answer.body));
}

// Works in two stages. Any decode failure becomes a malformed error prefixed with "the landscape
// could not be read: ". A wrong contract, a wrong version or a missing landscape then becomes a
// refused error.
LandscapeDelivery CoreClient::deliveryFrom(std::string body) {
    using records::optional;

    std::optional<std::string> contract;
    std::optional<std::int64_t> version;
    std::optional<std::string> window;
    std::optional<CoreObservation> observation;
    bool hasLandscape = false;
    std::int64_t running = 0;
    std::int64_t waiting = 0;
    try {
        auto envelope = parseBody(body);
        records::expectObject(envelope);
        contract = optional<std::string>(envelope, "contract");
        version = optional<std::int64_t>(envelope, "version");
        window = optional<std::string>(envelope, "window");
        observation = optional<CoreObservation>(envelope, "health");
        auto landscape = envelope.find("landscape");
        // A null landscape counts as absent. When one is present, its decode errors are rethrown
        // through inside("landscape"), so the malformed message says where the failure was.
        if (landscape != envelope.end() && !landscape->is_null()) {
            try {
                records::expectObject(*landscape);
                auto disturbances =
                    records::required<std::vector<Disturbance>>(*landscape, "disturbances");
                for (const auto &disturbance : disturbances) {
                    // A status other than "running" or "waiting" is counted in neither total.
                    if (disturbance.status == "running") ++running;
                    if (disturbance.status == "waiting") ++waiting;
                }
            } catch (const RecordDecodeError &e) {
                throw e.inside("landscape");
            }
            hasLandscape = true;
        }
    } catch (const RecordDecodeError &e) {
        throw CoreClientError::malformed(std::string("the landscape could not be read: ") + e.what());
    }

    // For example, a body with no contract or version is refused with "contract none v?; this app
    // reads " followed by the expected name and version. A body with the matching contract and
    // version but no landscape is refused as well.
    if (!contract || *contract != landscapeContract || !version || *version != landscapeVersion ||
        !hasLandscape) {
        throw CoreClientError::refused(
            "contract " + (contract ? *contract : std::string("none")) + " v" +
            (version ? std::to_string(*version) : std::string("?")) + "; this app reads " +
            std::string(landscapeContract) + " v" + std::to_string(landscapeVersion));
    }

    // The window defaults to "TODAY" when the envelope has none. The body is moved in only after
    // all parsing is done.
    return LandscapeDelivery{std::move(body), window.value_or("TODAY"), std::move(observation),
                             running, waiting};
}

// The probes go out without the client header.
namespace {

std::optional<http::Response> probe(std::string_view base, std::string_view path,
                                    const std::vector<QueryItem> &items,
                                    std::chrono::milliseconds timeout, std::stop_token stop) {
    http::Request request;
    request.url = http::url(base, path, items);
    request.timeout = timeout;
    try {
        return http::get(request, std::move(stop));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Shared by machine() and stillThere(), so both send the same query.
const std::vector<QueryItem> kMachineProbe{{"type", "machine"}, {"id", "probe"}};

}  // namespace

bool CoreProbe::machine(std::string_view base, std::stop_token stop,
                        std::chrono::milliseconds timeout) {
    auto answer = probe(base, "/api/detail", kMachineProbe, timeout, std::move(stop));
    if (!answer || answer->status != 200) return false;
    auto body = nlohmann::json::parse(answer->body, nullptr, false);
    // Besides the 200 status, the body must be an object with an "events" key and a string "type"
    // equal to "machine".
    if (!body.is_object() || !body.contains("events")) return false;
    auto type = body.find("type");
    return type != body.end() && type->is_string() && type->get_ref<const std::string &>() == "machine";
}

bool CoreProbe::stillThere(std::string_view base, std::stop_token stop,
                           std::chrono::milliseconds timeout) {
    auto answer = probe(base, "/api/detail", kMachineProbe, timeout, std::move(stop));
    // Any 200 counts; the body is not read.
    return answer && answer->status == 200;
}

std::optional<std::string> CoreProbe::storePath(std::string_view base, std::stop_token stop,
                                                std::chrono::milliseconds timeout) {
    auto answer = probe(base, "/api/state", {}, timeout, std::move(stop));
    // Only the shape of the body decides here, not the status.
    if (!answer) return std::nullopt;
    auto body = nlohmann::json::parse(answer->body, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    auto store = body.find("store");
    if (store == body.end() || !store->is_object()) return std::nullopt;
    auto path = store->find("path");
    if (path == store->end() || !path->is_string()) return std::nullopt;
    // The path is returned only when store.path is a string: {"store":{"path":"/x"}} gives "/x",
    // and anything else gives an empty optional.
    return path->get<std::string>();
}

}  // namespace tarsel
