#pragma once
// The page's content security policy.
#include <span>
#include <string>
#include <string_view>

#include "context/page_assets.hpp"

namespace vexa::context {

// connect-src names the page's own scheme: the trust list is fetched from the page origin,
// and this shell's page channel needs no connection source of its own. frame-src admits no
// address: the plugin frame's document is written in, and a plugin frame that navigated itself
// (to a blob document it made, or to the page) would leave its guards behind.
inline constexpr std::string_view PAGE_CSP =
    "default-src 'self'; "
    "script-src 'self' 'unsafe-inline' data: blob:; "
    "worker-src 'self' blob: data:; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https: http:; "
    "connect-src vexa: https: http:; "
    "media-src 'self' blob: https: http:; "
    "object-src 'none'; "
    "frame-src 'none'; "
    "base-uri 'self'";

// The policy header of one HTML document: `policy` with the script hash sources appended to
// "script-src" (and style hash sources to "style-src").
std::string assemble_page_policy(std::string_view policy, std::span<const HashSource> hashes);

}  // namespace vexa::context
