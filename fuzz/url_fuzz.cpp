// The URL reader of the caller gate, the navigation filter and market addresses, on any bytes.
//
// max_len 4096: addresses have no length limit of their own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto url = vexa::main::parse_url(text);
    const bool navigable = vexa::main::is_page_navigation(text);
    // Our own origin is always navigable.
    if (url && vexa::main::is_app_origin(*url) && !navigable) std::abort();
    // The serialized form reads back as itself: what a check saw is what a request sends.
    if (url) {
        const std::string href = url->href();
        const auto again = vexa::main::parse_url(href);
        if (!again || again->href() != href) std::abort();
    }
    return 0;
}
