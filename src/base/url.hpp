#pragma once
// Absolute URLs read as a browser reads them (the WHATWG URL Standard) and written back in the
// standard's serialized form, so that the address a check looked at is the address a request
// goes to. Hosts with characters outside ASCII are refused rather than converted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::base {

struct Url {
    std::string scheme;                // lower case
    std::string username;              // percent-encoded, as serialized
    std::string password;
    std::optional<std::string> host;   // serialized: a domain in lower case, dotted IPv4, [IPv6]; none without an authority
    std::optional<std::uint16_t> port; // none when absent or the scheme's default
    // The path's segments; for a URL with an opaque path ("mailto:a@b", "about:blank") the one
    // text after the scheme instead.
    std::vector<std::string> path;
    bool opaque_path = false;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    // The serialized URL ("href"); without the fragment when `with_fragment` is false.
    std::string href(bool with_fragment = true) const;
    // The path as serialized: "/a/b", or the opaque path.
    std::string path_text() const;
};

// Nothing when the text is not an absolute URL.
std::optional<Url> parse_url(std::string_view text);

// The address a market request may go to: http or https, a host, no user name and no password.
bool is_web_address(const Url& url);

}  // namespace vexa::base
