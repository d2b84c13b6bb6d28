#pragma once
// The address of the server's WebSocket endpoint, built from the settings copy.
#include <cstdint>
#include <string>
#include <string_view>

#include "network/link_settings.hpp"

namespace vexa::network {

struct WebSocketAddress {
    bool secure = false;  // "wss": only for the transport "HTTPS"
    std::string host;     // as in the settings, without brackets
    std::uint16_t port = 0;
};

WebSocketAddress websocket_address(const LinkSettings& settings);

// "{ws|wss}://{host}:{port}/ws", an IPv6 host in brackets.
std::string websocket_url(const WebSocketAddress& address);

// The Host of the opening request: the URL's host and its port unless it is the scheme's default.
std::string websocket_authority(const WebSocketAddress& address);

// True when the host can stand in a WebSocket URL: an IPv6 literal (it holds a colon), or a name
// without the characters a URL host forbids.
bool is_url_host(std::string_view host);

// True when TLS can name the host: an IP literal, or a DNS name of letters, digits, '-' and '_'
// in labels of 1 to 63 bytes (no '-' at either end), at most 253 bytes, one trailing dot allowed.
bool is_tls_server_name(std::string_view host);

// An IPv4 or IPv6 literal: such a host gets no server-name indication, its certificate is checked
// for the address instead.
bool is_ip_literal(std::string_view host);

}  // namespace vexa::network
