#pragma once
// HTTP GET as the plugin services use it: request headers, a time limit for the whole request,
// no redirect following (a 3xx reaches the caller), no decompression, and the body handed over
// chunk by chunk as it arrives. The libcurl implementation is curl_http_client.hpp.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/http_head.hpp"

namespace vexa::platform {

struct HttpRequest {
    std::string url;  // http or https
    std::vector<HttpHeader> headers;
    // Replaces the client's own limit for this request. Either covers connecting, the response
    // head and the whole body.
    std::optional<std::chrono::milliseconds> time_limit;
};

enum class HttpFlow { proceed, stop };

struct HttpReceiver {
    // Once, with the final head, before any body byte. `stop` ends the transfer there.
    std::function<HttpFlow(const HttpHead&)> on_head;
    // Each piece of the body in order, as the transfer delivers it. `stop` ends the transfer.
    std::function<HttpFlow(std::span<const std::uint8_t>)> on_chunk;
};

// The transfer ran to its end, or a receiver stopped it.
struct HttpResponse {
    HttpHead head;
    bool stopped = false;
};

// Where a request failed: before a response head arrived (connection, TLS, time limit, a request
// the client refuses) or after it, while the body came (connection lost, time limit).
enum class HttpFailure { no_response, body_interrupted };

struct HttpError {
    HttpFailure failure;
    std::string text;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Blocks until the transfer ends; the receiver's functions run on the calling thread. Safe to
    // call from several threads at once.
    virtual std::expected<HttpResponse, HttpError> get(const HttpRequest& request, const HttpReceiver& receiver) = 0;
};

}  // namespace vexa::platform
