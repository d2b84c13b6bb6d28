/*
 * Tests three address helpers: `parse_dotted_quad` on accepted and refused IPv4 text,
 * `address_text` on IPv4, compressed IPv6 and address-with-port output, and `socket_address_of`
 * reading `sockaddr_in`, reading `sockaddr_in6` and refusing other families.
 */
#include "udp/socket_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

namespace vexa::udp {
namespace {

TEST(DottedQuad, AcceptsOnlyFourPlainDecimalNumbers) {
    struct Case {
        const char* text;
        std::optional<IpAddress> expected;
    };
    // The refused cases cover a wrong group count, leading zeros, values over 255, trailing port
    // text, surrounding spaces, empty groups, hex, a sign, IPv6 text, host names and empty input.
    const Case cases[] = {
        {"127.0.0.1", IpAddress::v4(127, 0, 0, 1)},
        {"255.255.255.255", IpAddress::v4(255, 255, 255, 255)},
        {"0.1.2.3", IpAddress::v4(0, 1, 2, 3)},
        {"10.0.100.200", IpAddress::v4(10, 0, 100, 200)},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"1.2.3.00", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.1000", std::nullopt},
        {"1.2.3.4:5", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1..3.4", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"::1", std::nullopt},
        {"localhost", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_dotted_quad(c.text), c.expected) << c.text;
}

TEST(AddressText, WritesDottedDecimalAndCompressedIpv6) {
    EXPECT_EQ(address_text(IpAddress::v4(192, 168, 1, 20)), "192.168.1.20");
    // Upper-case hex input comes back lower case, and the run of five zero groups becomes "::".
    EXPECT_EQ(address_text(*parse_ipv6_literal("2001:DB8:0:0:0:0:0:1")), "2001:db8::1");
    // RFC 5952: a single zero group is not shortened.
    EXPECT_EQ(address_text(*parse_ipv6_literal("2001:db8:0:1:1:1:1:1")), "2001:db8:0:1:1:1:1:1");
    // A socket address is written as its IP text, a colon, then the decimal port.
    EXPECT_EQ(address_text(SocketAddress{.ip = IpAddress::v4(1, 2, 3, 4), .port = 80}), "1.2.3.4:80");
    EXPECT_FALSE(parse_ipv6_literal("1.2.3.4"));
    // The IPv6 literal parser refuses both IPv4 text and the bracketed form.
    EXPECT_FALSE(parse_ipv6_literal("[::1]"));
}

TEST(SocketAddressOf, ReadsBothFamiliesAndRefusesOthers) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(4000);
    // The host-order value 0x0A000102 is stored in network order, so it must read back as
    // 10.0.1.2.
    v4.sin_addr.s_addr = htonl(0x0A000102);
    EXPECT_EQ(socket_address_of(reinterpret_cast<const sockaddr&>(v4)),
              (SocketAddress{.ip = IpAddress::v4(10, 0, 1, 2), .port = 4000}));

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(5000);
    // Flow info is stored in network order but expected as plain 7, while the scope id is compared
    // as stored.
    v6.sin6_flowinfo = htonl(7);
    v6.sin6_scope_id = 3;
    // ASSERT rather than EXPECT, since the comparison below is meaningless if the address bytes
    // were never written.
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr), 1);
    EXPECT_EQ(socket_address_of(reinterpret_cast<const sockaddr&>(v6)),
              (SocketAddress{.ip = *parse_ipv6_literal("fe80::1"), .port = 5000, .flow_info = 7, .scope_id = 3}));

    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // A Unix-domain family yields no address.
    EXPECT_FALSE(socket_address_of(reinterpret_cast<const sockaddr&>(local)));
}

}  // namespace
}  // namespace vexa::udp
