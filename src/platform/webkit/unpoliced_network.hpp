#pragma once
// Engine features that reach the network without asking a document's content policy: a plugin
// frame whose policy admits no connection could still open one through them.
#include <webkit2/webkit2.h>

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace vexa::platform {

// WebKit's own names: shared workers fetch, import and open sockets under no frame's policy;
// preconnect and DNS prefetch links reach any host. The page uses none of them.
inline constexpr std::array<std::string_view, 3> UNPOLICED_FEATURES = {"SharedWorker", "LinkPreconnect",
                                                                        "LinkDNSPrefetch"};

// Switches those features and WebRTC off in `settings`. Fails, naming it, when this WebKit does
// not know one of the features: a renamed switch must not leave the path open unnoticed.
std::expected<void, std::string> switch_off_unpoliced_network(WebKitSettings* settings);

}  // namespace vexa::platform
