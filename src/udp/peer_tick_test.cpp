/*
 * Tests of run_peer_tick on the PeerFixture's endpoint with a fake clock, which is moved to one
 * millisecond on either side of each time limit. The fixture's peer is reached through with_peer.
 * Sent datagrams are read back as ping targets, and the events come back from the tick rather than
 * being pushed.
 */
#include "udp/peer_tick.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "udp/peer_events.hpp"
#include "udp/peer_payloads.hpp"
#include "udp/send_path.hpp"
#include "udp/testing/peer_fixture.hpp"

namespace vexa::udp {
namespace {

using namespace std::chrono_literals;
using testing::v4_address;

class PeerTickTest : public testing::PeerFixture {
protected:
    // Expects every packet sent since the last read to be a ping, and answers their targets in
    // send order; some tests call it only to discard pings.
    std::vector<SocketAddress> probe_targets() {
        std::vector<SocketAddress> targets;
        for (const auto& [packet, target] : sent_packets()) {
            EXPECT_EQ(wire::text_of(packet.control), "transport:ping\n");
            targets.push_back(target);
        }
        return targets;
    }
    // Jitter is set together with the counts, so a test can tell whether an event carries it.
    void set_counts(std::uint32_t resolved, std::uint32_t answered) {
        with_peer([&](Peer& peer) {
            peer.probes_resolved = resolved;
            peer.probes_answered = answered;
            peer.jitter = 3.5;
        });
    }
};

TEST_F(PeerTickTest, ANeverAnsweredPeerIsReportedWhenForcedAndProbedAtEveryCandidate) {
    Config more = config;
    more.context = std::string(32, '7');
    more.candidates = {{"10.0.0.2", 5000}, {"10.0.0.9", 5001}, {"0.0.0.0", 1}, {"10.0.0.2", 5000}};
    ASSERT_TRUE(open_peer(rig.endpoint(), more));
    config = more;
    remote.emplace(config);
    const std::vector<SocketAddress> expected = {remote_address, v4_address(10, 0, 0, 9, 5001), remote_address};

    // The peer was never ready and the tick is not forced, so there is no change to report, but
    // the pass still probes.
    EXPECT_TRUE(run_peer_tick(rig.endpoint(), false).empty());
    EXPECT_EQ(probe_targets(), expected);
    const auto events = run_peer_tick(rig.endpoint(), true);
    ASSERT_EQ(events.size(), 1u);
    // The keys come out sorted, as nlohmann's default object orders them; there is no loss or
    // jitter because no probe was resolved.
    EXPECT_EQ(events[0].dump(), R"({"context":")" + more.context + R"(","latency":0.0,"peerId":")" + more.peer_id +
                                    R"(","queuedMs":0,"ready":false,"type":"peer"})");
    EXPECT_EQ(probe_targets(), expected) << "every tick probes every candidate again";
}

TEST_F(PeerTickTest, ReadinessFollowsThePongOnThePathAndIsReportedWhenItChanges) {
    with_peer([&](Peer& peer) {
        peer.path = v4_address(10, 0, 0, 8, 8000);
        peer.last_pong = clock.now();
    });
    // A fresh pong on the path turns the peer ready, and that is reported without forcing.
    auto events = run_peer_tick(rig.endpoint(), false);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].at("ready").get<bool>());
    EXPECT_EQ(probe_targets(), std::vector{v4_address(10, 0, 0, 8, 8000)}) << "a ready peer probes its path only";

    // At 3999 ms the pong is still inside the window; at 4000 ms it is not, because the age check
    // is strict.
    clock.advance(3999ms);
    EXPECT_TRUE(run_peer_tick(rig.endpoint(), false).empty());
    probe_targets();
    clock.advance(1ms);
    events = run_peer_tick(rig.endpoint(), false);
    ASSERT_EQ(events.size(), 1u) << "reported at once, not at the next forced tick";
    EXPECT_FALSE(events[0].at("ready").get<bool>());
    EXPECT_EQ(probe_targets(), std::vector{remote_address}) << "back to the candidates";
}

TEST_F(PeerTickTest, LossAndJitterAppearAboveFourResolvedProbesAndCountersHalveAbove100) {
    struct Case {
        std::uint32_t resolved, answered;
        std::optional<double> loss;
        std::uint32_t resolved_after, answered_after;
    };
    // 4 resolved gives no loss; 5 with 4 answered gives 0.2; 100 is not halved; 101 and 90 give
    // loss 1 - 90/101 from the counts before halving, then the integer halves 50 and 45.
    const Case cases[] = {
        {4, 4, std::nullopt, 4, 4},
        {5, 4, 0.2, 5, 4},
        {100, 100, 0.0, 100, 100},
        {101, 90, 1.0 - 90.0 / 101.0, 50, 45},
    };
    for (const auto& c : cases) {
        set_counts(c.resolved, c.answered);
        const auto events = run_peer_tick(rig.endpoint(), true);
        ASSERT_EQ(events.size(), 1u);
        if (c.loss) {
            EXPECT_NEAR(events[0].at("loss").get<double>(), *c.loss, 1e-12) << c.resolved;
            EXPECT_EQ(events[0].at("jitter").get<double>(), 3.5);
        } else {
            EXPECT_FALSE(events[0].contains("loss"));
            EXPECT_FALSE(events[0].contains("jitter"));
        }
        with_peer([&](const Peer& peer) {
            EXPECT_EQ(peer.probes_resolved, c.resolved_after);
            EXPECT_EQ(peer.probes_answered, c.answered_after);
        });
    }
}

TEST_F(PeerTickTest, AProbeOneAndAHalfSecondsOldIsGivenUpAndCountsAsLost) {
    // The manual probe is sent at time zero. The tick at 1499 ms keeps it and adds its own; the
    // tick at 1500 ms drops it as resolved and unanswered and adds another, so two remain.
    make_ready(remote_address, clock.now());
    with_peer([&](Peer& peer) { send_probe(rig.endpoint(), peer, remote_address); });
    const std::uint64_t nonce = with_peer([](const Peer& peer) { return peer.probes.back().nonce; });
    clock.advance(1499ms);
    run_peer_tick(rig.endpoint(), false);
    EXPECT_EQ(with_peer([](const Peer& peer) { return peer.probes.size(); }), 2u) << "the tick's own probe too";
    clock.advance(1ms);
    run_peer_tick(rig.endpoint(), false);
    with_peer([](const Peer& peer) {
        EXPECT_EQ(peer.probes.size(), 2u);
        EXPECT_EQ(peer.probes_resolved, 1u);
        EXPECT_EQ(peer.probes_answered, 0u);
    });
    // A pong for the given-up nonce finds no probe, so the answered count stays at 0.
    receive_sealed(make_pong(testing::nonce_bytes(nonce)), remote_address);
    with_peer([](const Peer& peer) { EXPECT_EQ(peer.probes_answered, 0u) << "the pong matches nothing"; });
}

TEST_F(PeerTickTest, DropsChunkedMessagesTwoSecondsOld) {
    // This is the first of two chunks, so the message stays partial until it expires.
    receive_sealed(make_chunk(std::string(32, 'f'), 0, 2, wire::Bytes(10)), remote_address);
    clock.advance(1999ms);
    run_peer_tick(rig.endpoint(), false);
    EXPECT_EQ(with_peer([](const Peer& peer) { return peer.partials.size(); }), 1u);
    clock.advance(1ms);
    run_peer_tick(rig.endpoint(), false);
    EXPECT_EQ(with_peer([](const Peer& peer) { return peer.partials.size(); }), 0u);
}

TEST(PeerEvent, ANumberThatIsNotFiniteIsNull) {
    // A peer built directly, with no table or endpoint, only to feed peer_event; five resolved
    // probes make the event carry jitter.
    Peer peer{.cipher = wire::derive_peer_cipher(std::string(43, 'A') + "=", std::string(32, 'a'), true).value()};
    peer.latency = std::numeric_limits<double>::infinity();
    peer.jitter = std::nan("");
    peer.probes_resolved = 5;
    const auto event = peer_event(peer);
    EXPECT_TRUE(event.at("latency").is_null());
    EXPECT_TRUE(event.at("jitter").is_null());
}

}  // namespace
}  // namespace vexa::udp
