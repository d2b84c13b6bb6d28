/*
 * Builds IpAddress values, parses text into them and writes them back out, and turns system socket
 * addresses into SocketAddress. Dotted quads are parsed by hand so that only the strict
 * four-number form passes, while IPv6 text goes through inet_pton and all text output through
 * inet_ntop. Ports and IPv6 flow information arrive in network byte order and are converted to
 * host order.
 */
#include "udp/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vexa::udp {

// family stays at its ipv4 default and bytes 4 to 15 stay zero, so equal addresses compare equal.
IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
    return IpAddress{.family = AddressFamily::ipv6, .bytes = bytes};
}

std::optional<IpAddress> parse_dotted_quad(std::string_view text) {
    IpAddress ip;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const std::size_t start = at;
        unsigned value = 0;
        // At most three digits are read per part, so "1234.1.1.1" stops after "123" and fails on
        // the next character, which is not a dot.
        while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        const std::size_t digits = at - start;
        // A part of 256 to 999 is refused, as is "01"; "0" alone passes. Text left after the
        // fourth part is refused below.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        ip.bytes[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
    }
    if (at != text.size()) return std::nullopt;
    return ip;
}

std::optional<IpAddress> parse_ipv6_literal(std::string_view text) {
    // inet_pton needs a terminated string; an IPv6 text is at most 45 characters.
    if (text.empty() || text.size() > 45) return std::nullopt;
    const std::string copy(text);
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
    return IpAddress::v6(bytes);
}

std::string address_text(const IpAddress& ip) {
    // glibc's inet_ntop writes the RFC 5952 form: lower case, the longest run of two or more zero
    // groups shortened, embedded IPv4 for mapped addresses.
    char text[INET6_ADDRSTRLEN] = {};
    // For IPv4 inet_ntop reads only the first four bytes.
    const int family = ip.is_ipv4() ? AF_INET : AF_INET6;
    if (inet_ntop(family, ip.bytes.data(), text, sizeof text) == nullptr) return {};
    return text;
}

std::string address_text(const SocketAddress& address) {
    const std::string ip = address_text(address.ip);
    const std::string port = std::to_string(address.port);
    return address.ip.is_ipv4() ? ip + ":" + port : "[" + ip + "]:" + port;
}

std::optional<SocketAddress> socket_address_of(const sockaddr& address) {
    SocketAddress out;
    if (address.sa_family == AF_INET) {
        // The cast follows sa_family, so the caller's buffer must be at least as large as that
        // family's structure.
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(out.ip.bytes.data(), &v4.sin_addr, 4);
        out.port = ntohs(v4.sin_port);
        return out;
    }
    if (address.sa_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        out.ip.family = AddressFamily::ipv6;
        std::memcpy(out.ip.bytes.data(), &v6.sin6_addr, 16);
        out.port = ntohs(v6.sin6_port);
        out.flow_info = ntohl(v6.sin6_flowinfo);
        // The scope id is copied as it is, since sockaddr_in6 keeps it in host order.
        out.scope_id = v6.sin6_scope_id;
        return out;
    }
    return std::nullopt;
}

}  // namespace vexa::udp
