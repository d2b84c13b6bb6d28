// Two endpoints joined by a seeded in-memory network with loss, duplication, delay and
// reordering, run round by round in virtual time as their UDP threads would run them.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "udp/send_path.hpp"
#include "udp/testing/endpoint_rig.hpp"
#include "udp/testing/simulated_link.hpp"
#include "wire/frame.hpp"

namespace vexa::udp {
namespace {

using namespace std::chrono_literals;
using testing::EndpointRig;
using testing::LinkConditions;
using testing::v4_address;

// Holds one fake clock, one simulated link and two endpoint rigs, each opened on its half of a
// generated peer pair, so a test can drive both sides in lockstep and read their events.
class Simulation {
public:
    explicit Simulation(std::uint64_t seed, LinkConditions conditions = {})
        : link(clock, seed), a(clock, v4_address(10, 0, 0, 1, 4000)), b(clock, v4_address(10, 0, 0, 2, 5000)),
          pair(testing::peer_pair(a.address(), b.address())), start(clock.now()) {
        link.attach(a.socket());
        link.attach(b.socket());
        // Both addresses get the same link conditions.
        link.set_conditions(a.address(), conditions);
        link.set_conditions(b.address(), conditions);
        a.loop();
        b.loop();
        EXPECT_TRUE(open_peer(a.endpoint(), pair.a));
        EXPECT_TRUE(open_peer(b.endpoint(), pair.b));
    }

    // One round delivers due datagrams, runs a's loop then b's, calls the optional hook, then
    // advances 5 ms; 3 s is thus 600 rounds, and the hook sees every multiple of 5 ms.
    void run_for(Duration span, const std::function<void()>& each_round = {}) {
        const Instant end = clock.now() + span;
        while (clock.now() < end) {
            link.deliver_due();
            a.loop().run_round();
            b.loop().run_round();
            if (each_round) each_round();
            clock.advance(5ms);
        }
    }
    void run_until_ready() {
        run_for(1500ms);
        ASSERT_TRUE(ready(a) && ready(b));
    }
    // Reads the ready flag of the first peer in the table under the lock; an empty table counts as
    // not ready.
    bool ready(EndpointRig& rig) {
        auto table = rig.endpoint().lock_table();
        return !table->empty() && table->begin()->second.ready;
    }
    // The peer id comes from the sending side's own half of the pair.
    bool send(EndpointRig& from, const wire::Packet& packet) {
        const std::string& to = &from == &a ? pair.a.peer_id : pair.b.peer_id;
        return send_peer(from.endpoint(), to, packet);
    }
    std::vector<testing::TimedEvent> peer_reports(EndpointRig& rig) { return rig.events().of_type("peer"); }

    // Declared first because link, a and b are built from it, and members are initialised in
    // declaration order.
    platform::FakeClock clock;
    testing::SimulatedLink link;
    EndpointRig a;
    EndpointRig b;
    testing::PeerPair pair;
    Instant start;
};

// Seeding with the tag gives every tag its own reproducible body, so distinct tags make distinct
// frames.
wire::Packet frame_of_size(std::size_t size, std::uint32_t tag) {
    wire::Bytes body(size - wire::HEADER_LEN);
    std::mt19937 fill(tag);
    for (auto& byte : body) byte = static_cast<std::uint8_t>(fill());
    return wire::Packet{wire::KIND_PEER, {}, std::move(body)};
}

TEST(Simulation, PeersBecomeReadyWithinAboutOneTickAfterTheFirstProbes) {
    for (const std::uint64_t seed : {1, 2, 3}) {
        Simulation sim(seed, LinkConditions{.delay = 20ms, .spread = 30ms});
        sim.run_for(3s);
        for (EndpointRig* rig : {&sim.a, &sim.b}) {
            const auto reports = sim.peer_reports(*rig);
            ASSERT_FALSE(reports.empty());
            EXPECT_TRUE(reports[0].event.at("ready").get<bool>());
            const Duration after = reports[0].at - sim.start;
            // With 20 ms delay and up to 30 ms spread, the first report, already ready, falls
            // between 600 and 1300 ms after start for each of the three seeds.
            EXPECT_GE(after, 600ms) << seed;
            EXPECT_LE(after, 1300ms) << seed;
        }
    }
}

TEST(Simulation, APeerIsNotReadyFourSecondsAfterItsPathWentSilent) {
    Simulation sim(7);
    sim.run_until_ready();
    sim.run_for(3s);
    // The black hole drops all traffic; the last pong before it is the reference for the readiness
    // window.
    sim.link.set_black_hole(true);
    const Instant last_pong = [&] {
        auto table = sim.a.endpoint().lock_table();
        return *table->begin()->second.last_pong;
    }();
    sim.a.events().clear();
    sim.run_for(6s);
    const auto reports = sim.peer_reports(sim.a);
    const auto not_ready = std::find_if(reports.begin(), reports.end(),
                                        [](const testing::TimedEvent& r) { return !r.event.at("ready").get<bool>(); });
    ASSERT_NE(not_ready, reports.end());
    EXPECT_GE(not_ready->at - last_pong, 4s);
    // The first not-ready report comes at least 4 s after that pong and within 605 ms more, and a
    // send is then refused.
    EXPECT_LT(not_ready->at - last_pong, 4s + 605ms);
    EXPECT_FALSE(sim.send(sim.a, frame_of_size(100, 1)));
}

// Answers that come long after the probes gave them up (a round trip of 3 s): the peers keep probing
// and become ready as soon as answers come in time again.
TEST(Simulation, PeersThatAnsweredTooLateBecomeReadyOnceAnswersComeInTime) {
    // 1500 ms each way makes a round trip of 3 s; after 10 s neither side is ready, then 2 s at 20
    // ms is enough for both.
    Simulation sim(11, LinkConditions{.delay = 1500ms});
    sim.run_for(10s);
    EXPECT_FALSE(sim.ready(sim.a) || sim.ready(sim.b));
    for (EndpointRig* rig : {&sim.a, &sim.b}) sim.link.set_conditions(rig->address(), LinkConditions{.delay = 20ms});
    sim.run_for(2s);
    EXPECT_TRUE(sim.ready(sim.a) && sim.ready(sim.b));
}

TEST(Simulation, AReadyPeerIsReportedAtLeastEvery2400ms) {
    Simulation sim(11, LinkConditions{.delay = 15ms});
    sim.run_for(20s);
    const auto reports = sim.peer_reports(sim.a);
    ASSERT_GE(reports.size(), 8u);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_LE(reports[i].at - reports[i - 1].at, 2400ms);
        EXPECT_TRUE(reports[i].event.at("ready").get<bool>());
    }
}

// With 10% loss each way a ping and its pong both arrive with probability 0.9 × 0.9 = 0.81, so the
// reported loss should average 0.19; the first 30 s are discarded, and 30 min gives more than 500
// reports per side.
TEST(Simulation, TenPercentLossEachWayShowsAsAboutNineteenPercent) {
    Simulation sim(19, LinkConditions{.loss = 0.10, .delay = 20ms, .spread = 10ms});
    sim.run_for(30s);
    for (EndpointRig* rig : {&sim.a, &sim.b}) rig->events().clear();
    sim.run_for(30min);
    for (EndpointRig* rig : {&sim.a, &sim.b}) {
        double sum = 0;
        int count = 0;
        for (const auto& report : sim.peer_reports(*rig)) {
            if (!report.event.contains("loss")) continue;
            sum += report.event.at("loss").get<double>();
            ++count;
        }
        ASSERT_GT(count, 500);
        EXPECT_NEAR(sum / count, 0.19, 0.03);
    }
}

TEST(Simulation, ChunkedFramesArriveWholeAndNeverTwiceDespiteReorderingAndDuplicates) {
    struct Case {
        LinkConditions conditions;
        bool lossless;
    };
    const Case cases[] = {
        {LinkConditions{.duplicate = 0.2, .delay = 10ms, .spread = 40ms}, true},
        {LinkConditions{.loss = 0.05, .duplicate = 0.2, .delay = 10ms, .spread = 40ms}, false},
    };
    for (const auto& c : cases) {
        Simulation sim(23, c.conditions);
        sim.run_until_ready();
        std::map<wire::Bytes, int> sent_frames;
        std::mt19937 sizes(5);
        std::uint32_t tag = 0;
        sim.run_for(20s, [&] {
            // Every 200 ms up to 60 frames of 1173 bytes or more, one past the single-datagram
            // limit, so each is chunked; only frames send_peer accepted are counted, keyed by
            // their encoding.
            if (tag >= 60 || sim.clock.now().time_since_epoch() % 200ms != 0ms) return;
            const auto frame = frame_of_size(std::uniform_int_distribution<std::size_t>(1173, MAX_DIRECT_FRAME)(sizes), ++tag);
            if (sim.send(sim.a, frame)) ++sent_frames[wire::encode_frame(frame).value()];
        });
        sim.run_for(3s);
        std::map<wire::Bytes, int> received;
        for (const auto& frame : sim.b.page_frames()) ++received[frame];
        // Every received frame must be one that was sent and arrive once; without loss all 60 must
        // arrive, with loss at least one.
        for (const auto& [frame, times] : received) {
            EXPECT_TRUE(sent_frames.contains(frame)) << "a frame nobody sent";
            EXPECT_EQ(times, 1) << "a frame delivered twice";
        }
        if (c.lossless) {
            EXPECT_EQ(sent_frames.size(), 60u);
            EXPECT_EQ(received.size(), sent_frames.size());
        } else {
            EXPECT_GT(received.size(), 0u);
        }
    }
}

// Counter values are taken from the datagrams on the wire: a (key id, counter) pair seen twice
// would be a reused nonce.
TEST(Simulation, ReopeningTheSameConfigurationNeverReusesACounterNorAcceptsAReplay) {
    Simulation sim(31);
    sim.run_until_ready();
    ASSERT_TRUE(sim.send(sim.a, frame_of_size(400, 1)));
    ASSERT_TRUE(sim.send(sim.b, frame_of_size(400, 2)));
    sim.run_for(100ms);
    const auto old_from_b = sim.b.socket().sent();

    // a's peers are closed and reopened from the same configuration; b must still accept a's next
    // frame, so the counters carried on across the reopen.
    close_peers(sim.a.endpoint());
    sim.run_for(1s);
    ASSERT_TRUE(open_peer(sim.a.endpoint(), sim.pair.a));
    sim.run_for(2s);
    ASSERT_TRUE(sim.ready(sim.a));
    ASSERT_TRUE(sim.send(sim.a, frame_of_size(400, 3)));
    sim.run_for(100ms);
    EXPECT_EQ(sim.b.page_frames().size(), 2u) << "the peer accepts the carried-on counters";

    std::set<std::pair<wire::Bytes, std::uint64_t>> nonces;
    for (const auto& datagram : sim.a.socket().sent()) {
        // The key id is read from bytes 17 to 20 and the counter from the u64 at byte 21 of each
        // datagram a sent; every pair must be new.
        const wire::Bytes key_id(datagram.bytes.begin() + 17, datagram.bytes.begin() + 21);
        EXPECT_TRUE(nonces.emplace(key_id, wire::get_u64(datagram.bytes.data() + 21)).second) << "counter reused";
    }
    EXPECT_GT(nonces.size(), 10u);

    const std::size_t before = sim.a.page_frames().size();
    // b's datagrams from before the reopen are injected into a, which must deliver none of them
    // again.
    for (const auto& datagram : old_from_b) sim.a.socket().inject(datagram.bytes, datagram.source);
    sim.run_for(50ms);
    EXPECT_EQ(sim.a.page_frames().size(), before) << "old datagrams replayed after the re-open";
}

}  // namespace
}  // namespace vexa::udp
