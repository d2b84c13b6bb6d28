#pragma once
// "marketFetch": one GET of a small market file, answered as text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/http_client.hpp"

namespace vexa::download {

inline constexpr std::uint64_t MAX_FETCH_LIMIT = 25165824;  // 24 MiB
inline constexpr std::chrono::seconds FETCH_TIMEOUT{35};

struct FetchRequest {
    std::string url;  // the serialized form of the address that was checked
    std::uint64_t limit = 0;
    std::chrono::milliseconds time_limit = FETCH_TIMEOUT;  // head and body
};

// The page's arguments, checked in this order: address a text ("参数无效"), an absolute URL
// ("插件地址无效"), limit an integer of 1 to 24 MiB ("下载大小无效"), then http or https with a
// host and no credentials ("插件地址无效").
std::expected<FetchRequest, std::string> read_fetch_args(const nlohmann::json& args);

// The body as text: at most `limit` bytes of UTF-8 from a 2xx answer. May wait up to 35 s.
std::expected<std::string, std::string> market_fetch(platform::HttpClient& http, const FetchRequest& request);

}  // namespace vexa::download
