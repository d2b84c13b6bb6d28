#include "udp/socket_address.hpp"

#include <gtest/gtest.h>

namespace vexa::udp {
namespace {

TEST(DottedQuad, AcceptsOnlyFourPlainDecimalNumbers) {
    struct Case {
        const char* text;
        std::optional<IpAddress> expected;
    };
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
    EXPECT_EQ(address_text(*parse_ipv6_literal("2001:DB8:0:0:0:0:0:1")), "2001:db8::1");
    // RFC 5952: a single zero group is not shortened.
    EXPECT_EQ(address_text(*parse_ipv6_literal("2001:db8:0:1:1:1:1:1")), "2001:db8:0:1:1:1:1:1");
    EXPECT_EQ(address_text(SocketAddress{.ip = IpAddress::v4(1, 2, 3, 4), .port = 80}), "1.2.3.4:80");
    EXPECT_FALSE(parse_ipv6_literal("1.2.3.4"));
    EXPECT_FALSE(parse_ipv6_literal("[::1]"));
}

}  // namespace
}  // namespace vexa::udp
