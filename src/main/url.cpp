#include "main/url.hpp"

#include <algorithm>

namespace vexa::main {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Code points no host may hold; domains (special schemes) refuse a few more.
bool forbidden_in_host(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
           c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
bool forbidden_in_domain(char c) { return forbidden_in_host(c) || c == '%'; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string> parse_host(std::string_view text, bool special) {
    if (text.starts_with('[')) {
        if (!text.ends_with(']') || text.size() < 4) return std::nullopt;
        const auto inner = text.substr(1, text.size() - 2);
        if (!std::all_of(inner.begin(), inner.end(), [](char c) { return hex_value(c) >= 0 || c == ':' || c == '.'; }))
            return std::nullopt;
        std::string host(text);
        std::transform(host.begin(), host.end(), host.begin(), lower);
        return host;
    }
    if (!special) {
        if (std::any_of(text.begin(), text.end(), [](char c) { return c != '%' && forbidden_in_host(c); }))
            return std::nullopt;
        return std::string(text);
    }
    std::string host = percent_decode(text);
    if (host.empty() || std::any_of(host.begin(), host.end(), forbidden_in_domain)) return std::nullopt;
    std::transform(host.begin(), host.end(), host.begin(), lower);
    return host;
}

}  // namespace

std::optional<Url> parse_url(std::string_view input) {
    // Browsers drop C0 controls and spaces around the text, and tabs and line breaks anywhere.
    const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    std::string text;
    for (const char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    Url url;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        url.scheme += lower(c);
    }
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(text).substr(colon + 1);
    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    bool has_authority = false;
    if (special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }
    if (!has_authority) {
        url.rest = std::string(rest);
        return url;
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    url.rest = std::string(rest.substr(end));

    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        const auto split = userinfo.find(':');
        url.username = std::string(userinfo.substr(0, split));
        if (split != std::string_view::npos) url.password = std::string(userinfo.substr(split + 1));
        authority.remove_prefix(at + 1);
    }
    std::string_view host_text = authority;
    const auto port_colon = authority.rfind(':');
    const auto bracket = authority.rfind(']');
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host_text = authority.substr(0, port_colon);
        const auto port_text = authority.substr(port_colon + 1);
        if (!port_text.empty()) {
            std::uint32_t port = 0;
            for (const char c : port_text) {
                if (!is_digit(c)) return std::nullopt;
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
        }
    }
    if (host_text.empty()) {
        // Only a file URL or a non-special URL may have an empty host.
        if (special && url.scheme != "file") return std::nullopt;
        if (!url.username.empty() || !url.password.empty() || url.port) return std::nullopt;
        url.host = std::string();
        return url;
    }
    auto host = parse_host(host_text, special);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    return url;
}

bool is_app_origin(const Url& url) { return url.scheme == "vexa" && url.host == "localhost"; }

bool is_app_page(std::string_view address) {
    const auto url = parse_url(address);
    return url && is_app_origin(*url);
}

bool is_page_navigation(std::string_view address) {
    const auto url = parse_url(address);
    if (!url) return false;
    if (is_app_origin(*url)) return true;
    if (url->scheme == "about") return url->rest == "blank" || url->rest == "srcdoc";
    if (url->scheme == "blob") {
        const auto inner = parse_url(url->rest);
        return inner && is_app_origin(*inner);
    }
    return false;
}

}  // namespace vexa::main
