/*
 * Performs one HTTPS GET through libcurl's easy interface and streams a 2xx body into a caller's
 * sink. http_get builds the transfer: https only for the request and its redirects, certificate
 * and host checks, the configured timeouts and speed floor, and on_write as the write callback
 * with a Transfer record on its stack. on_write runs inside curl_easy_perform for each body chunk.
 * It enforces the size limit, forwards the chunk to the sink, and records why it stopped before
 * returning 0. After perform returns, http_get reads that record to tell a deliberate stop from a
 * transport failure and words the error to match.
 */
#include "platform/http.h"
#include "platform/cat.h"

#include <curl/curl.h>

#include <concepts>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

namespace quenda {
namespace {

void global_init() {
    // call_once lets every request call this first, while curl_global_init runs a single time per
    // process.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared between http_get and on_write through CURLOPT_WRITEDATA; it lives on http_get's stack for
// the whole of curl_easy_perform, so its pointers are valid in every callback.
struct Transfer {
    CURL* curl = nullptr;
    const HttpConfig* config = nullptr;
    const HttpBodySink* sink = nullptr;
    std::uint64_t received = 0;
    // Makes the announced-length check run once, on the first chunk, instead of on every chunk.
    bool length_checked = false;
    std::optional<std::string> error;  // set when we aborted the transfer ourselves
    bool sink_error = false;           // error came from the sink: hand it back unchanged
    bool error_status = false;         // stopped reading a non-2xx answer's body
};

// Any return other than n makes libcurl abort with CURLE_WRITE_ERROR; each early return sets a
// flag or an error first, so http_get can tell which case ended the transfer.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        // The caller only looks at the status; an error page is not read to its end.
        t.error_status = true;
        return 0;
    }

    // -1 means the server sent no Content-Length, and the sink then receives nullopt with each
    // chunk.
    curl_off_t announced = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::optional<std::uint64_t> length;
    if (announced >= 0) length = static_cast<std::uint64_t>(announced);

    const std::uint64_t max = t.config->max_body_bytes;
    if (!t.length_checked) {
        t.length_checked = true;
        // With the default limit of 1 GiB and an announced 2 GiB, the transfer stops before any
        // byte reaches the sink.
        if (length && *length > max) {
            t.error = cat("the server announced ", *length, " bytes, more than the limit of ", max, " bytes");
            return 0;
        }
    }
    // Counted before the sink sees the chunk, so the chunk that crosses the limit is never
    // delivered: with max 100 and chunks of 60 and 50, the second makes received 110 and aborts.
    t.received += n;
    if (t.received > max) {
        t.error = cat("the response is larger than the limit of ", max, " bytes");
        return 0;
    }
    // For an empty chunk 0 equals n, which libcurl takes as success; the sink is simply not
    // called.
    if (n == 0) return 0;
    // Nothing may unwind through libcurl's C frames.
    try {
        auto r = (*t.sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), n), length);
        if (!r) {
            // sink_error makes http_get return this text as is, without the "failed to fetch"
            // prefix.
            t.error = std::move(r.error());
            t.sink_error = true;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        t.error = "out of memory while receiving the response";
        return 0;
    } catch (const std::exception& e) {
        t.error = e.what();
        return 0;
    }
    return n;
}

}  // namespace

std::expected<HttpResponse, std::string> http_get(const HttpConfig& config, std::string_view url_view,
                                                  const std::vector<std::string>& headers, const HttpBodySink& sink) {
    global_init();
    const std::string url(url_view);
    // These owners free the handle and the header list on every return path, after perform is done
    // with them.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(cat("failed to fetch ", url, ": cannot create a transfer"));

    curl_slist* list = nullptr;
    for (const auto& h : headers) {
        curl_slist* next = curl_slist_append(list, h.c_str());
        // curl_slist_append returns null on allocation failure and leaves the list it was given
        // intact, so that partial list is freed here, before any owner holds it.
        if (!next) {
            curl_slist_free_all(list);
            return std::unexpected(cat("failed to fetch ", url, ": out of memory"));
        }
        list = next;
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);

    Transfer t;
    t.curl = curl.get();
    t.config = &config;
    t.sink = &sink;
    // libcurl writes its detailed message here during perform; zero-filled, so a leading zero byte
    // means no message was written.
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // With redirects limited to https as well, a redirect to plain http fails the transfer instead
    // of being followed.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Sets TLS 1.2 as the lowest version; newer versions stay allowed.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!config.ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, config.ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);  // the configured bundle is the only anchor
    }
    curl_easy_setopt(c, CURLOPT_USERAGENT, config.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    // A zero total_timeout passes 0, which libcurl takes as no limit.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(config.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, config.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.low_speed_time.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Checked before t.error: a non-2xx body ends in a write error, yet the exchange still
    // succeeds and carries its status.
    if (t.error_status && rc == CURLE_WRITE_ERROR) return HttpResponse{status};
    if (t.error && rc == CURLE_WRITE_ERROR) {
        if (t.sink_error) return std::unexpected(std::move(*t.error));
        return std::unexpected(cat("failed to fetch ", url, ": ", *t.error));
    }
    if (rc != CURLE_OK) {
        // The error buffer holds libcurl's more specific text when it was filled; otherwise the
        // generic text for rc is used. Trailing newlines and spaces are then trimmed.
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
        // libcurl words a timeout by the step it was in ("SSL connection timeout" during the
        // handshake); the reader should see that the request ran out of time, whatever the step.
        if (rc == CURLE_OPERATION_TIMEDOUT && detail.find("timed out") == std::string::npos &&
            detail.find("too slow") == std::string::npos)
            detail = cat("timed out (", detail, ")");
        return std::unexpected(cat("failed to fetch ", url, ": ", detail));
    }
    return HttpResponse{status};
}

}  // namespace quenda
