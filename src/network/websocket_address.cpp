/*
 * Turns link settings into a WebSocket address, URL and Host value, and checks whether a host fits
 * a URL and whether TLS can name it. The two checks differ because a URL accepts names that the
 * DNS label rules refuse.
 */
#include "network/websocket_address.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace vexa::network {

namespace {

bool holds_colon(std::string_view host) { return host.find(':') != std::string_view::npos; }

std::string url_host(std::string_view host) {
    // Any host with a colon is taken as IPv6 and bracketed, so "::1" becomes "[::1]".
    return holds_colon(host) ? "[" + std::string(host) + "]" : std::string(host);
}

bool is_dns_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::ranges::all_of(label, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace

WebSocketAddress websocket_address(const LinkSettings& settings) {
    // Only the exact transport text "HTTPS" makes the address secure; "https" does not.
    return {settings.transport == "HTTPS", settings.host, settings.port};
}

std::string websocket_url(const WebSocketAddress& address) {
    return std::string(address.secure ? "wss" : "ws") + "://" + url_host(address.host) + ":" +
           std::to_string(address.port) + "/ws";
}

std::string websocket_authority(const WebSocketAddress& address) {
    const std::uint16_t default_port = address.secure ? 443 : 80;
    std::string authority = url_host(address.host);
    // For example, wss on 443 gives the bare host, while wss on 80 keeps ":80".
    if (address.port != default_port) authority += ":" + std::to_string(address.port);
    return authority;
}

bool is_ip_literal(std::string_view host) {
    boost::system::error_code error;
    boost::asio::ip::make_address(std::string(host), error);
    return !error;
}

bool is_url_host(std::string_view host) {
    if (host.empty()) return false;
    if (holds_colon(host)) {
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address(std::string(host), error);
        // A host with a colon must parse as IPv6, so "1:2" and the bracketed "[::1]" are both
        // refused.
        return !error && address.is_v6();
    }
    constexpr std::string_view forbidden = " \t\n\r#%/:<>?@[\\]^|";
    return std::ranges::none_of(host, [&](char c) {
        // Bytes at or above 0x80 pass, so names with non-ASCII bytes are URL hosts here.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F || forbidden.find(c) != std::string_view::npos;
    });
}

bool is_tls_server_name(std::string_view host) {
    if (is_ip_literal(host)) return true;
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    // The 253-byte limit applies after the one trailing dot is dropped.
    if (host.empty() || host.size() > 253) return false;
    while (true) {
        const std::size_t dot = host.find('.');
        // When no dot remains, substr with npos takes the whole rest as the last label; an empty
        // label, as in "room..example", fails.
        if (!is_dns_label(host.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        host.remove_prefix(dot + 1);
    }
}

}  // namespace vexa::network
