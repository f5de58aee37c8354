/*
 * Performs one blocking HTTP request per call with libcurl. Each send builds a fresh easy handle
 * inside its own multi handle, so the loop can poll with a one-second ceiling and be woken at once
 * by a stop_callback. The body goes into a Sink capped at maxBodyBytes. curl failures are mapped
 * to CoreTransportError reasons, and an overflow becomes CoreClientError::malformed. url and
 * percentEncode build the request address, and the once-only global init is the only state calls
 * share.
 */
#include "CoreHttp.hpp"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "CoreClient.hpp"

namespace tarsel::http {
namespace {

// curl_global_init must run once before any handle is made; call_once runs it on the first send,
// whichever thread makes that call.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// body points into the Response being filled. overflowed lets send tell a cap abort apart from
// other write errors.
struct Sink {
    std::string *body;
    std::size_t limit;
    bool overflowed = false;
};

size_t writeBody(char *data, size_t size, size_t count, void *user) {
    auto *sink = static_cast<Sink *>(user);
    std::size_t bytes = size * count;
    // The check compares against the room left, so it cannot overflow the way size() + bytes
    // could, and the body never exceeds the limit. For example, with limit 1000, 900 bytes held
    // and a chunk of 200, 200 > 100 and the transfer aborts.
    if (bytes > sink->limit - sink->body->size()) {
        // Returning short aborts the transfer with CURLE_WRITE_ERROR.
        sink->overflowed = true;
        return 0;
    }
    sink->body->append(data, bytes);
    return bytes;
}

[[noreturn]] void cancelled() {
    throw CoreTransportError(CoreTransportError::Reason::cancelled, "the request was cancelled");
}

[[noreturn]] void failed(const std::string &what) {
    throw CoreTransportError(CoreTransportError::Reason::failed, what);
}

}  // namespace

std::string sizeText(std::size_t bytes) {
    // Only whole mebibytes get the unit: 256 << 20 gives "256 MiB", 1,572,864 gives "1572864
    // bytes" and 1000 gives "1000 bytes".
    if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string percentEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            // Each other byte becomes two uppercase hex digits: "+" (0x2B) becomes "%2B" and a
            // space becomes "%20". Each byte of a multibyte UTF-8 character is encoded separately,
            // and the unsigned char keeps high bytes indexing hex correctly.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string url(std::string_view base, std::string_view path, const std::vector<QueryItem> &items) {
    std::string out(base);
    while (!out.empty() && out.back() == '/') out.pop_back();
    if (path.empty() || path.front() != '/') out += '/';
    out += path;
    char separator = '?';
    for (const auto &item : items) {
        out += separator;
        out += percentEncode(item.name);
        out += '=';
        out += percentEncode(item.value);
        separator = '&';
    }
    return out;
}

Response get(const Request &request, std::stop_token stop) { return send("GET", request, {}, stop); }

Response send(std::string_view method, const Request &request, std::string_view body,
              std::stop_token stop) {
    globalInit();
    if (stop.stop_requested()) cancelled();

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) failed("the HTTP client could not be created");

    // A body goes out with only the headers the caller gives: not curl's form type,
    // and no "Expect: 100-continue" round trip.
    std::vector<std::string> lines = request.headers;
    if (method != "GET") {
        bool typed = std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
            return line.size() >= 13 && strncasecmp(line.c_str(), "Content-Type:", 13) == 0;
        });
        if (!typed) lines.push_back("Content-Type:");
        lines.push_back("Expect:");
    }
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto &header : lines) {
        // curl_slist_append returns the head of the whole list, usually the same pointer as
        // before. Releasing first keeps reset from freeing the list it is about to hold. On a null
        // return, headers still owns the old list and frees it as failed throws.
        curl_slist *grown = curl_slist_append(headers.get(), header.c_str());
        if (!grown) failed("the HTTP client could not be created");
        headers.release();
        headers.reset(grown);
    }

    Response response;
    Sink sink{&response.body, request.maxBodyBytes};
    char errorText[CURL_ERROR_SIZE] = {0};

    // Idle timeouts: a connect limit plus "at least one byte per second over the
    // whole window", never a cap on the total time of a slow but living transfer.
    long timeoutMs = std::max<long>(1, static_cast<long>(request.timeout.count()));
    // Rounds up to whole seconds: 500 ms gives 1 s and 1500 ms gives 2 s. A zero timeout is
    // clamped to a 1 ms connect limit and 1 s idle.
    long idleSeconds = std::max<long>(1, (timeoutMs + 999) / 1000);

    CURL *h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    const std::string verb(method);
    if (verb == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
        // A DELETE or other verb with an empty body attaches no body at all.
        if (!body.empty() || verb == "POST" || verb == "PUT") {
            // Copied at once; an empty POST says "Content-Length: 0".
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.empty() ? "" : body.data());
        }
    }
    // Only plain http is allowed and redirects are not followed, so a redirect answer comes back
    // as its own status.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // The Core is on loopback: no proxy, whatever http_proxy or all_proxy say.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Stops curl from using signals for its timeouts, which matters because sends run on several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    // Less than one byte per second, averaged over idleSeconds, aborts with
    // CURLE_OPERATION_TIMEDOUT, which is reported as timedOut below.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

    // The multi interface is used instead of a single blocking perform so the loop can check the
    // stop token between polls.
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) failed("the request could not be started");

    CURLcode result = CURLE_OK;
    bool finished = false;
    {
        // Wakes the poll below the moment the caller asks to stop.
        std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
        // Each turn performs, drains finished messages, then polls for up to 1000 ms. A stop
        // during the poll makes curl_multi_wakeup return it early, and the next stop check breaks
        // out.
        while (!finished) {
            if (stop.stop_requested()) break;
            int running = 0;
            CURLMcode code = curl_multi_perform(multi.get(), &running);
            if (code != CURLM_OK) {
                // The easy handle is detached before the exception unwinds and the multi handle is
                // cleaned up.
                curl_multi_remove_handle(multi.get(), h);
                failed(curl_multi_strerror(code));
            }
            int queued = 0;
            while (CURLMsg *message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
                    result = message->data.result;
                    finished = true;
                }
            }
            if (finished || stop.stop_requested()) break;
            code = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
            if (code != CURLM_OK) {
                curl_multi_remove_handle(multi.get(), h);
                failed(curl_multi_strerror(code));
            }
        }
    }
    curl_multi_remove_handle(multi.get(), h);
    // The loop only ends unfinished when stop was requested, so this reports cancelled even if
    // some data had already arrived.
    if (!finished) cancelled();

    if (result != CURLE_OK) {
        // Checked first, because a short write from writeBody surfaces as a generic write error.
        if (sink.overflowed)
            throw CoreClientError::malformed("the answer is larger than " +
                                             sizeText(request.maxBodyBytes));
        // Prefers curl's specific message from the error buffer, and falls back to the generic
        // text for the code.
        std::string detail = errorText[0] ? std::string(errorText) : curl_easy_strerror(result);
        switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
            throw CoreTransportError(CoreTransportError::Reason::timedOut,
                                     "the request timed out (" + detail + ")");
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
            throw CoreTransportError(CoreTransportError::Reason::unreachable, detail);
        default:
            failed(detail);
        }
    }

    // A non-2xx status is not an error here; callers judge it.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    return response;
}

}  // namespace tarsel::http
