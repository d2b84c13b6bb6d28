/*
 * Tests the UDP loop in virtual time. The fixture supplies a clock and a rig with a fake socket,
 * interface source and event log, and run_for drives rounds 5 ms apart as the thread would. The
 * tests cover how interface addresses are listed, when ticks and forced reports fall, draining and
 * the length limit in the receive phase, and how interface changes close peers. The last test
 * checks that the real thread stops after close and releases its endpoint.
 */
#include "udp/udp_loop.hpp"

#include <gtest/gtest.h>

#include "udp/peer_payloads.hpp"
#include "udp/testing/peer_fixture.hpp"

namespace vexa::udp {
namespace {

using namespace std::chrono_literals;

// Only for literals the test knows are valid, because the parsed optional is dereferenced
// directly.
IpAddress v6(std::string_view text) { return *parse_ipv6_literal(text); }

TEST(InterfaceAddresses, LeavesOutLoopbackAndSortsTheTexts) {
    testing::FakeInterfaceAddresses source(std::vector<IpAddress>{
        IpAddress::v4(192, 168, 1, 9), IpAddress::v4(127, 0, 0, 1), v6("::1"), v6("fe80::1"),
        IpAddress::v4(10, 0, 0, 1), IpAddress::v4(127, 9, 9, 9), IpAddress::v4(10, 0, 0, 1), v6("::2")});
    const std::vector<std::string> expected = {"10.0.0.1", "10.0.0.1", "192.168.1.9", "::2", "fe80::1"};
    EXPECT_EQ(list_interface_addresses(source), expected);
    // A failed listing gives an empty list, not an error.
    source.set(std::nullopt);
    EXPECT_TRUE(list_interface_addresses(source).empty());
}

class UdpLoopTest : public testing::PeerFixture {
protected:
    // Rounds 5 ms apart, as the thread runs them, for `span` of virtual time.
    void run_for(Duration span) {
        // Rounds run at now, now+5 ms, up to but not including end, so 10 s gives 2000 rounds.
        const Instant end = clock.now() + span;
        while (clock.now() < end) {
            rig.loop().run_round();
            clock.advance(5ms);
        }
    }
};

TEST_F(UdpLoopTest, TicksEvery600msAndForcesAReportEvery2400ms) {
    const Instant start = clock.now();
    rig.loop();
    // Ticks fall at 600, 1200 … 9600 ms, which is 16 ticks. A report is forced at every fourth
    // tick, so the expected times are 2400, 4800, 7200 and 9600 ms.
    run_for(10s);
    std::vector<Duration> report_times;
    for (const auto& e : rig.events().of_type("peer")) report_times.push_back(e.at - start);
    const std::vector<Duration> expected = {2400ms, 4800ms, 7200ms, 9600ms};
    EXPECT_EQ(report_times, expected);
    // Pings at every tick from 600 ms on: 16 ticks in 10 s.
    EXPECT_EQ(rig.socket().sent().size(), 16u);
}

TEST_F(UdpLoopTest, DrainsEveryWaitingDatagramInOneRoundAndIgnoresLongOnes) {
    rig.loop();
    // Five short datagrams, then a sixth that is expected to be too long: only the five short ones
    // may yield peerPacket events.
    for (int i = 0; i < 5; ++i) rig.socket().inject(remote->seal(wire::make_packet(wire::KIND_PEER, "", wire::Bytes(1))), remote_address);
    rig.socket().inject(remote->seal(wire::make_packet(wire::KIND_PEER, "", wire::Bytes(MAX_DATAGRAM - 44))), remote_address);
    // A single receive phase, without any tick, must drain all six waiting datagrams.
    rig.loop().receive_phase();
    EXPECT_EQ(rig.events().of_type("peerPacket").size(), 5u);
}

TEST_F(UdpLoopTest, AChangeOfInterfaceAddressesClosesEveryPeerAndTellsComponentAndPage) {
    const IpAddress lan = IpAddress::v4(10, 0, 0, 1);
    rig.interfaces().set(std::vector{lan, IpAddress::v4(127, 0, 0, 1)});
    rig.loop();
    struct Case {
        const char* what;
        std::vector<IpAddress> addresses;
        bool change;
    };
    // Each case is compared with the list left by the case before it. Loopback-only differences
    // and reordering count as no change, because the list is filtered and sorted.
    const Case cases[] = {
        {"another loopback address", {lan, IpAddress::v4(127, 0, 0, 2), v6("::1")}, false},
        {"an IPv6 address added", {lan, v6("2001:db8::5")}, true},
        {"the same addresses in another order", {v6("2001:db8::5"), lan}, false},
        {"an address removed", {v6("2001:db8::5")}, true},
        {"listing fails", {}, true},
    };
    // The first check comes only when more than 3 s have passed since the loop started.
    rig.interfaces().set(std::vector{v6("2001:db8::5")});
    // The rounds run from 0 to 2995 ms, so no check happens yet and the peer stays open.
    run_for(3s);
    EXPECT_EQ(open_peers(), 1u);
    // The next rounds cross the 3 s mark, the changed list is seen, and the peer is closed.
    run_for(10ms);
    EXPECT_EQ(open_peers(), 0u);
    rig.interfaces().set(std::vector{lan});
    run_for(3100ms);
    // Two notices so far: the change to the IPv6 address and the change back to lan.
    int changes = 2;

    for (const auto& c : cases) {
        ASSERT_TRUE(open_peer(rig.endpoint(), config));
        // A nullopt source makes the listing fail, which reads as an empty list and so counts as a
        // change from {2001:db8::5}.
        rig.interfaces().set(c.what == std::string_view("listing fails") ? std::nullopt : std::optional(c.addresses));
        run_for(3100ms);  // exactly one check
        changes += c.change ? 1 : 0;
        EXPECT_EQ(open_peers(), c.change ? 0u : 1u) << c.what;
        EXPECT_EQ(rig.network_notices(), changes) << c.what;
        EXPECT_EQ(rig.events().of_type("networkChanged").size(), static_cast<std::size_t>(changes)) << c.what;
    }
}

using UdpThread = testing::RigFixture;

TEST_F(UdpThread, EndsAfterCloseAndLetsGoOfItsEndpoint) {
    std::weak_ptr<UdpEndpoint> watch = rig.shared();
    auto thread = start_udp_thread(rig.shared());
    ASSERT_TRUE(thread);
    // While the endpoint is open, the thread keeps running.
    EXPECT_FALSE(thread->wait_until_stopped(20ms));
    rig.endpoint().close();
    EXPECT_TRUE(rig.endpoint().closed());
    EXPECT_TRUE(thread->wait_until_stopped(10s));
    // A count of 1 shows that the thread's own shared_ptr was dropped when it ended.
    EXPECT_EQ(watch.use_count(), 1) << "only the rig holds it now";
}

}  // namespace
}  // namespace vexa::udp
