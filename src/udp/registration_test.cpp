/*
 * Tests of registration against the test rig's fake socket, resolver, interfaces and event sink,
 * plus one run over a real loopback socket. The golden frame is checked byte for byte, and the
 * failure texts in the order register_udp checks them. The resolver's question count shows when a
 * name is looked up. The loopback test confirms that the datagram leaves from the endpoint's own
 * port.
 */
#include "udp/registration.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "udp/testing/loopback_endpoint.hpp"
#include "udp/testing/peer_fixture.hpp"

namespace vexa::udp {
namespace {

using testing::v4_address;

const std::string CLIENT = "0123456789abcdef0123456789abcdef";

// Joins the byte views, in order, into one buffer.
wire::Bytes concat(std::initializer_list<wire::ByteView> parts) {
    wire::Bytes out;
    for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Worked out by hand: 17-byte header (magic, total 90, control 7, body 66, version 3, kind 16,
// flag 0), "op:210\n", and the body with the quotation mark and backslash escaped and "é" as UTF-8.
const wire::Bytes GOLDEN_REGISTRATION = concat({
    wire::Bytes{0xFC, 0xFC, 0, 0, 0, 90, 0, 0, 0, 7, 0, 0, 0, 66, 3, 16, 0},
    wire::bytes_of("op:210\n"),
    wire::bytes_of(R"({"clientId":"0123456789abcdef0123456789abcdef","ticket":"t\"\\)"),
    wire::Bytes{0xC3, 0xA9},
    wire::bytes_of(R"("})"),
});
// The ticket holds a quotation mark, a backslash and "é" as two UTF-8 bytes, so the golden body
// shows both escapes and raw UTF-8.
const std::string GOLDEN_TICKET = "t\"\\\xC3\xA9";

class RegistrationTest : public testing::RigFixture {
protected:
    // mixed.example lists an IPv6 address before two IPv4 ones, so the pick must skip the IPv6
    // address and take only the first IPv4 one.
    RegistrationTest() {
        rig.resolver().add("room.example", {IpAddress::v4(198, 51, 100, 7)});
        rig.resolver().add("v6only.example", {*parse_ipv6_literal("2001:db8::1")});
        rig.resolver().add("mixed.example", {*parse_ipv6_literal("2001:db8::1"), IpAddress::v4(198, 51, 100, 8),
                                             IpAddress::v4(198, 51, 100, 9)});
    }
    std::expected<void, std::string> register_as(std::string_view client, std::string_view ticket, std::string_view host) {
        return register_udp(client, ticket, host, 7000, rig.endpoint());
    }
};

TEST_F(RegistrationTest, SendsOneFrameToTheFirstIpv4AddressAndReportsTheLocalCandidates) {
    struct Case {
        const char* host;
        SocketAddress target;
        int questions;
    };
    const Case cases[] = {
        {"room.example", v4_address(198, 51, 100, 7, 7000), 1},
        {"mixed.example", v4_address(198, 51, 100, 8, 7000), 1},
        {"192.0.2.1", v4_address(192, 0, 2, 1, 7000), 0},
    };
    // A running total of expected resolver questions; the IPv4 literal adds none.
    int questions = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(register_as(CLIENT, GOLDEN_TICKET, c.host)) << c.host;
        const auto sent = rig.socket().take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, GOLDEN_REGISTRATION);
        EXPECT_EQ(sent[0].target, c.target);
        questions += c.questions;
        EXPECT_EQ(rig.resolver().questions(), questions) << c.host;
    }
    const auto events = rig.events().of_type("udpLocal");
    ASSERT_EQ(events.size(), 3u);
    // Only the first event's text is checked; its candidate comes from the rig's interface listing
    // and its socket's local port.
    EXPECT_EQ(events[0].event.dump(), R"({"candidates":[{"ip":"10.0.0.1","port":4000}],"type":"udpLocal"})");
}

TEST_F(RegistrationTest, FailuresComeInTheOrderOfTheChecks) {
    struct Case {
        const char* what;
        std::string client, ticket, host;
        std::function<void()> arrange;
        const char* error;
        std::size_t datagrams;
    };
    // All cases share one rig and each arrange leaves its state for the next: the socket case
    // turns sends off, and the last case turns them back on and forgets the local address, so its
    // one datagram goes out before the local-address check fails.
    const Case cases[] = {
        {"ticket of 257 bytes", CLIENT, std::string(257, 't'), "room.example", [] {}, "Invalid registration", 0},
        {"upper-case client id", "0123456789ABCDEF0123456789ABCDEF", "t", "room.example", [] {}, "Invalid registration", 0},
        {"unknown host", CLIENT, "t", "nowhere.example", [] {}, "地址解析失败", 0},
        {"only IPv6 addresses", CLIENT, "t", "v6only.example", [] {}, "无IPv4地址", 0},
        {"IPv6 literal", CLIENT, "t", "2001:db8::2", [] {}, "无IPv4地址", 0},
        {"socket refuses", CLIENT, "t", "room.example", [&] { rig.socket().refuse_sends_from(0); }, "UDP登记失败", 0},
        {"local address unknown", CLIENT, "t", "room.example",
         [&] {
             rig.socket().refuse_sends_from(std::nullopt);
             rig.socket().forget_local_address();
         },
         "UDP关闭", 1},
    };
    for (const auto& c : cases) {
        c.arrange();
        const auto registered = register_as(c.client, c.ticket, c.host);
        ASSERT_FALSE(registered) << c.what;
        EXPECT_EQ(registered.error(), c.error) << c.what;
        EXPECT_EQ(rig.socket().take_sent().size(), c.datagrams) << c.what;
    }
    // Four lookups: the unknown host, v6only.example and the last two cases; the IPv6 literal
    // needs none.
    EXPECT_EQ(rig.resolver().questions(), 4) << "the first two fail before any name is resolved";
    // No case reached the event push, so nothing was recorded.
    EXPECT_TRUE(rig.events().all().empty());
    rig.socket().refuse_sends_from(std::nullopt);
}

// 256 bytes is accepted while 257 is refused above, so this is the largest ticket that passes.
TEST_F(RegistrationTest, ATicketOf256BytesIsSent) {
    ASSERT_TRUE(register_as(CLIENT, std::string(256, 't'), "room.example"));
    EXPECT_EQ(rig.socket().sent().size(), 1u);
}

TEST(LocalCandidates, IPv4OutsideLoopbackInListingOrderAtMost16) {
    EXPECT_TRUE(collect_local_candidates({IpAddress::v4(127, 0, 0, 1)}, 4000).empty());
    std::vector<IpAddress> listing = {*parse_ipv6_literal("fe80::1"), IpAddress::v4(127, 1, 2, 3)};
    for (int i = 20; i > 0; --i) listing.push_back(IpAddress::v4(10, 0, 0, static_cast<std::uint8_t>(i % 18)));
    const auto candidates = collect_local_candidates(listing, 4000);
    ASSERT_EQ(candidates.size(), 16u);
    EXPECT_EQ(candidates.front(), (Candidate{"10.0.0.2", 4000}));
    EXPECT_EQ(candidates[2], (Candidate{"10.0.0.0", 4000}));
    EXPECT_EQ(candidates.back(), (Candidate{"10.0.0.5", 4000}));
}

// The datagram as a server's socket receives it, from the endpoint's own port.
TEST(RegistrationOverLoopback, TheServerReceivesTheGoldenBytes) {
    // A real server socket on loopback with a system-chosen port, which getsockname then reads
    // back into `bound`.
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&bound), &length), 0);

    platform::FakeClock clock;
    base::RecordingEventSink events;
    testing::FakeInterfaceAddresses interfaces(std::vector{IpAddress::v4(127, 0, 0, 1), IpAddress::v4(192, 0, 2, 44)});
    auto opened = testing::open_loopback_endpoint(clock, events, interfaces);
    ASSERT_TRUE(opened) << opened.error();
    UdpEndpoint& endpoint = *opened->endpoint;
    const std::uint16_t local_port = opened->address.port;
    ASSERT_TRUE(register_udp(CLIENT, GOLDEN_TICKET, "127.0.0.1", ntohs(bound.sin_port), endpoint));

    pollfd ready{server, POLLIN, 0};
    // Waits at most ten seconds for the datagram to arrive.
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    wire::Bytes received(2048);
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t size = ::recvfrom(server, received.data(), received.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    ::close(server);
    ASSERT_GT(size, 0);
    received.resize(static_cast<std::size_t>(size));
    EXPECT_EQ(received, GOLDEN_REGISTRATION);
    // The source port equals the endpoint's bound port, so the frame went out through the
    // endpoint's own socket.
    EXPECT_EQ(ntohs(from.sin_port), local_port);
    const auto pushed = events.of_type("udpLocal");
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0], nlohmann::json::parse(R"({"type":"udpLocal","candidates":[{"ip":"192.0.2.44","port":)" +
                                               std::to_string(local_port) + "}]}"));
}

}  // namespace
}  // namespace vexa::udp
