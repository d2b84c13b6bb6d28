#pragma once
// Absolute URLs as a browser parses them, as far as the bridge needs: scheme, credentials,
// host and port. Used for the caller's page address and for market addresses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::main {

struct Url {
    std::string scheme;                // lower case
    std::string username;
    std::string password;
    std::optional<std::string> host;   // lower case under the special schemes; none without an authority
    std::optional<std::uint16_t> port; // none when absent or the scheme's default
    std::string rest;                  // path, query and fragment as written
};

// Nothing when the text is not an absolute URL.
std::optional<Url> parse_url(std::string_view text);

// The page's own origin: scheme "vexa", host exactly "localhost", any port.
bool is_app_origin(const Url& url);

// Whether the document at `address` is our own page (not a frame document, not another site).
bool is_app_page(std::string_view address);

// Whether the main web view may show `address`: our own page, and the documents our page puts
// in its frames (about:blank, about:srcdoc and blob documents of our own origin). Everything
// else, links to web sites included, is refused.
bool is_page_navigation(std::string_view address);

}  // namespace vexa::main
