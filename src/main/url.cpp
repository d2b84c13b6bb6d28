/*
 * Classifies addresses for the main web view by parsing them and comparing their scheme and host
 * with the app origin.
 */
#include "main/url.hpp"

namespace vexa::main {

// Compares the parsed parts exactly; the tests show an upper-case scheme still matches but an
// upper-case host does not.
bool is_app_origin(const Url& url) { return url.scheme == "vexa" && url.host == "localhost"; }

bool is_app_page(std::string_view address) {
    const auto url = parse_url(address);
    return url && is_app_origin(*url);
}

bool is_page_navigation(std::string_view address) {
    const auto url = parse_url(address);
    if (!url) return false;
    if (is_app_origin(*url)) return true;
    if (url->scheme == "about") {
        const auto document = url->path_text();
        // A query or fragment refuses it, so about:blank?x is not allowed.
        return (document == "blank" || document == "srcdoc") && !url->query && !url->fragment;
    }
    if (url->scheme == "blob") {
        const auto inner = parse_url(url->path_text());
        return inner && is_app_origin(*inner);
    }
    return false;
}

}  // namespace vexa::main
