#pragma once
// Serves the embedded page on the custom scheme vexa://localhost.
#include <webkit2/webkit2.h>

#include <string>

#include "context/page_assets.hpp"

namespace vexa::platform {

inline constexpr const char* PAGE_SCHEME = "vexa";
inline constexpr const char* PAGE_ORIGIN = "vexa://localhost";
inline constexpr const char* PAGE_ENTRY_URL = "vexa://localhost/index.html";

// Registers the scheme on `context` as secure and CORS-enabled and answers its requests from
// `assets` under `policy`. Both must outlive the web context.
void register_page_scheme(WebKitWebContext* context, const context::PageAssets& assets, const std::string& policy);

}  // namespace vexa::platform
