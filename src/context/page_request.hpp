#pragma once
// Maps a request on the page origin to one stored file.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/page_assets.hpp"

namespace vexa::context {

inline constexpr std::string_view ENTRY_DOCUMENT = "/index.html";

struct PageResponse {
    std::string key;                                 // the file served
    std::vector<std::uint8_t> body;
    std::string_view content_type;                   // "text/javascript", …
    std::optional<std::string> content_security_policy;  // HTML documents only
};

// The content type of a key, chosen by its extension.
std::string_view content_type_of(std::string_view key);

// The request path (query and fragment ignored) names a key of the table exactly; anything
// else is answered with the entry document. HTML responses carry the assembled policy.
std::expected<PageResponse, std::string> serve_page_request(const PageAssets& assets, std::string_view policy,
                                                            std::string_view path);

}  // namespace vexa::context
