#include "platform/curl_http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/trusted_roots.hpp"

namespace vexa::platform {

namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

constexpr long RECEIVE_BUFFER = 128 * 1024;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::unexpected<HttpError> refused(std::string text) {
    return std::unexpected(HttpError{HttpFailure::no_response, std::move(text)});
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// One request header as libcurl takes it. A line break in a value would smuggle in fields of
// the caller's choosing, so names must be tokens and values single lines.
std::expected<std::string, std::string> header_line(const HttpHeader& header) {
    if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_char))
        return std::unexpected("invalid request header name `" + header.name + "`");
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return std::unexpected("invalid value of request header `" + header.name + "`");
    // libcurl drops a field written "Name:"; "Name;" is its form for an empty value.
    if (header.value.empty()) return header.name + ";";
    return header.name + ": " + header.value;
}

// What one transfer has seen; reached from libcurl's callbacks.
struct Transfer {
    const HttpReceiver& receiver;
    HeadReader reader;
    std::optional<HttpHead> head;
    bool stopped = false;              // a receiver asked to stop
    std::optional<std::string> fault;  // a receiver threw

    // Receivers are the caller's code: nothing they throw may unwind through libcurl.
    template <class Call>
    std::size_t guarded(std::size_t taken, Call call) {
        try {
            if (call() == HttpFlow::stop) {
                stopped = true;
                return CURL_WRITEFUNC_ERROR;
            }
            return taken;
        } catch (const std::exception& error) {
            fault = error.what();
        } catch (...) {
            fault = "unknown exception";
        }
        return CURL_WRITEFUNC_ERROR;
    }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Trailer fields after the body belong to no head we hand over.
    if (t.head) return bytes;
    return t.guarded(bytes, [&] {
        auto head = t.reader.take_line(std::string_view(data, bytes));
        if (!head) return HttpFlow::proceed;
        t.head = std::move(*head);
        return t.receiver.on_head ? t.receiver.on_head(*t.head) : HttpFlow::proceed;
    });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (bytes == 0 || !t.receiver.on_chunk) return bytes;
    return t.guarded(bytes, [&] {
        return t.receiver.on_chunk(std::span(reinterpret_cast<const std::uint8_t*>(data), bytes));
    });
}

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(CurlHttpOptions options) : options_(std::move(options)) {}

    std::expected<HttpResponse, HttpError> get(const HttpRequest& request, const HttpReceiver& receiver) override {
        HeaderList headers(nullptr, curl_slist_free_all);
        for (const auto& header : request.headers) {
            const auto line = header_line(header);
            if (!line) return refused(line.error());
            curl_slist* longer = curl_slist_append(headers.get(), line->c_str());
            if (longer == nullptr) return refused("out of memory");
            if (!headers) headers.reset(longer);
        }
        Easy easy(curl_easy_init(), curl_easy_cleanup);
        if (!easy) return refused("cannot start a transfer");

        Transfer transfer{receiver, {}, {}, false, {}};
        char error_text[CURL_ERROR_SIZE] = {};
        // libcurl reads a limit of 0 as no limit at all.
        const auto limit = std::max(request.time_limit.value_or(options_.time_limit), std::chrono::milliseconds(1));
        const bool configured =
            set(easy, CURLOPT_ERRORBUFFER, error_text) && set(easy, CURLOPT_URL, request.url.c_str()) &&
            set(easy, CURLOPT_HTTPGET, 1L) && set(easy, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(easy, CURLOPT_FOLLOWLOCATION, 0L) && set(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L) &&
            set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())) &&
            // Large downloads arrive in fewer, larger pieces (the default is 16 KiB).
            set(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER) &&
            // Timers by signal are not safe with several transfers on several threads.
            set(easy, CURLOPT_NOSIGNAL, 1L) && set(easy, CURLOPT_SSL_VERIFYPEER, 1L) &&
            set(easy, CURLOPT_SSL_VERIFYHOST, 2L) && set(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L) &&
            set(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L) &&
            // The roots are added to the TLS context location by location, as for the WebSocket
            // link: libcurl's own file and folder settings fail every transfer on a missing file.
            set(easy, CURLOPT_CAINFO, nullptr) && set(easy, CURLOPT_CAPATH, nullptr) &&
            set(easy, CURLOPT_SSL_CTX_FUNCTION, add_roots) && set(easy, CURLOPT_SSL_CTX_DATA, &options_) &&
            // A proxy's answer to CONNECT must never pass for the server's head.
            set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(easy, CURLOPT_HTTPHEADER, headers.get()) &&
            set(easy, CURLOPT_HEADERFUNCTION, on_header_line) && set(easy, CURLOPT_HEADERDATA, &transfer) &&
            set(easy, CURLOPT_WRITEFUNCTION, on_body) && set(easy, CURLOPT_WRITEDATA, &transfer);
        if (!configured) return refused("cannot configure the transfer");

        const CURLcode code = curl_easy_perform(easy.get());
        const HttpFailure failure = transfer.head ? HttpFailure::body_interrupted : HttpFailure::no_response;
        if (transfer.fault) return std::unexpected(HttpError{failure, "receiver failed: " + *transfer.fault});
        if (code == CURLE_OK && transfer.head) return HttpResponse{std::move(*transfer.head), false};
        if (code == CURLE_WRITE_ERROR && transfer.stopped) return HttpResponse{std::move(*transfer.head), true};
        if (code == CURLE_OK) return refused("no response head");
        return std::unexpected(HttpError{failure, *error_text ? std::string(error_text) : curl_easy_strerror(code)});
    }

private:
    static CURLcode add_roots(CURL*, void* context, void* options) {
        const auto& from = *static_cast<const CurlHttpOptions*>(options);
        trust_system_roots(static_cast<SSL_CTX*>(context), from.ca_file, from.ca_dir);
        return CURLE_OK;
    }

    template <class Value>
    static bool set(const Easy& easy, CURLoption option, Value value) {
        return curl_easy_setopt(easy.get(), option, value) == CURLE_OK;
    }

    const CurlHttpOptions options_;
};

}  // namespace

CurlHttpOptions curl_http_options(std::chrono::milliseconds time_limit, const EnvLookup& env) {
    CurlHttpOptions options;
    options.time_limit = time_limit;
    options.ca_file = env("SSL_CERT_FILE").value_or("");
    options.ca_dir = env("SSL_CERT_DIR").value_or("");
    return options;
}

std::expected<std::shared_ptr<HttpClient>, std::string> make_curl_http_client(CurlHttpOptions options) {
    static std::once_flag once;
    static CURLcode started = CURLE_OK;
    std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (started != CURLE_OK) return std::unexpected(std::string("cannot start libcurl: ") + curl_easy_strerror(started));
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    bool http = false;
    bool https = false;
    for (const char* const* protocol = info->protocols; protocol && *protocol; ++protocol) {
        http = http || std::strcmp(*protocol, "http") == 0;
        https = https || std::strcmp(*protocol, "https") == 0;
    }
    if (!http || !https) return std::unexpected(std::string("libcurl speaks no http or no https"));
    return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace vexa::platform
