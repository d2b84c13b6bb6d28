#pragma once
// The HTTP client on libcurl. TLS goes through the system's CA store with certificate and host
// checks always on; only http and https are spoken. Proxies named in the environment
// (http_proxy, https_proxy, all_proxy, no_proxy) are used, as other programs here use them.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.hpp"

namespace vexa::platform {

struct CurlHttpOptions {
    std::chrono::milliseconds time_limit{15000};  // for requests that set none
    // Roots to trust besides the system's defaults: a PEM file and a hashed certificate folder;
    // empty for none.
    std::string ca_file;
    std::string ca_dir;
};

// The roots SSL_CERT_FILE and SSL_CERT_DIR name (the variables OpenSSL programs read), when set
// and not empty.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
CurlHttpOptions curl_http_options(std::chrono::milliseconds time_limit, const EnvLookup& env);

// The text when libcurl cannot start or lacks http or https.
std::expected<std::shared_ptr<HttpClient>, std::string> make_curl_http_client(CurlHttpOptions options);

}  // namespace vexa::platform
