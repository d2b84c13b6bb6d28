#pragma once
// The page's own origin and the documents the main web view may show, read with the project's
// URL reader (base/url.hpp).
#include <string_view>

#include "base/url.hpp"

namespace vexa::main {

using base::parse_url;
using base::Url;

// The page's own origin: scheme "vexa", host exactly "localhost", any port.
bool is_app_origin(const Url& url);

// Whether the document at `address` is our own page (not a frame document, not another site).
bool is_app_page(std::string_view address);

// Whether the main web view may show `address`: our own page, and the documents our page puts
// in its frames (about:blank, about:srcdoc and blob documents of our own origin). Everything
// else, links to web sites included, is refused.
bool is_page_navigation(std::string_view address);

}  // namespace vexa::main
