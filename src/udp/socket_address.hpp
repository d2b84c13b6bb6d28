#pragma once
// Addresses of the direct path: IP addresses as the system lists them, and socket addresses
// (address and port) compared as the socket layer gives them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace vexa::udp {

enum class AddressFamily : std::uint8_t { ipv4, ipv6 };

struct IpAddress {
    AddressFamily family = AddressFamily::ipv4;
    // An IPv4 address fills the first four bytes; the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
    bool is_ipv4() const { return family == AddressFamily::ipv4; }
    bool operator==(const IpAddress&) const = default;
};

// Equal when family, address and port agree; for IPv6 also the flow information and scope id.
struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    std::uint32_t flow_info = 0;
    std::uint32_t scope_id = 0;

    bool operator==(const SocketAddress&) const = default;
};

// Four decimal numbers 0 to 255 joined by ".", no number of two or three digits beginning with "0",
// nothing before or after. The forms inet_aton also takes ("1.2.3", "0x7f.1", "01.2.3.4") are refused.
std::optional<IpAddress> parse_dotted_quad(std::string_view text);

// An IPv6 literal without brackets or zone.
std::optional<IpAddress> parse_ipv6_literal(std::string_view text);

// Dotted decimal for IPv4; the compressed lower-case form of RFC 5952 for IPv6.
std::string address_text(const IpAddress& ip);

// "a.b.c.d:port" or "[v6]:port"; for test messages.
std::string address_text(const SocketAddress& address);

// A system socket address of family AF_INET or AF_INET6, as the socket, the interface listing and
// the resolver give them; nothing for any other family.
std::optional<SocketAddress> socket_address_of(const sockaddr& address);

}  // namespace vexa::udp
