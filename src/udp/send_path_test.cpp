/*
 * Tests send_peer, send_datagram and send_probe against a PeerFixture whose endpoint holds one
 * peer and whose socket records or refuses sends, under a clock the tests set by hand. Each test
 * changes the peer through with_peer, calls the send path, then reads what the socket recorded,
 * what the remote side opens, and a copy of the peer's budget and probes.
 */
#include "udp/send_path.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "udp/testing/peer_fixture.hpp"
#include "wire/control.hpp"
#include "wire/frame.hpp"

namespace vexa::udp {
namespace {

using namespace std::chrono_literals;
using testing::v4_address;

// A kind-64 packet whose plain encoding is `size` bytes.
wire::Packet frame_of_size(std::size_t size, std::uint8_t kind = wire::KIND_PEER) {
    // The size counts the header and only the body is allocated, so it must be at least
    // HEADER_LEN.
    wire::Bytes body(size - wire::HEADER_LEN);
    // Bytes follow i * 7, so chunks joined in the wrong order or at the wrong offset no longer
    // decode to the same packet.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    return wire::Packet{kind, {}, std::move(body)};
}

class SendPathTest : public testing::PeerFixture {
protected:
    void make_ready(Instant last_pong) { PeerFixture::make_ready(remote_address, last_pong); }
    struct PeerView {
        std::uint64_t budget_bytes;
        Instant budget_start;
        std::deque<Probe> probes;
    };
    PeerView view() {
        return with_peer([](const Peer& peer) { return PeerView{peer.budget_bytes, peer.budget_start, peer.probes}; });
    }
    bool send(const wire::Packet& packet) { return send_peer(rig.endpoint(), config.peer_id, packet); }
    std::vector<wire::Packet> opened_by_remote() {
        std::vector<wire::Packet> packets;
        for (auto& [packet, target] : sent_packets()) {
            EXPECT_EQ(target, remote_address);
            packets.push_back(std::move(packet));
        }
        return packets;
    }
};

// Each send is a 100-byte frame unless stated; refused sends must leave neither a datagram nor a
// charge.
TEST_F(SendPathTest, RefusesWhateverIsNotAReadyPeerWithAFreshPongAndAFittingFrame) {
    EXPECT_FALSE(send_peer(rig.endpoint(), std::string(32, 'e'), frame_of_size(100))) << "unknown peer";
    EXPECT_FALSE(send(frame_of_size(100))) << "no path, not ready";
    with_peer([&](Peer& peer) {
        peer.path = remote_address;
        peer.last_pong = clock.now();
    });
    EXPECT_FALSE(send(frame_of_size(100))) << "not ready";

    // The pong window is strict: a pong exactly 4 s old is refused, one 3.9 s old is accepted.
    make_ready(clock.now() - 4s);
    EXPECT_FALSE(send(frame_of_size(100))) << "pong 4.0 s old";
    make_ready(clock.now() - 3900ms);
    EXPECT_TRUE(send(frame_of_size(100))) << "pong 3.9 s old";
    make_ready(clock.now() + 1s);
    EXPECT_TRUE(send(frame_of_size(100))) << "a pong ahead of the clock counts as fresh";

    // These fail the kind and size checks, which run before charge_budget; only the 3.9 s and
    // ahead-of-clock sends went out, and each charged 100 bytes: 2 × 100 = 200.
    EXPECT_FALSE(send(frame_of_size(100, wire::KIND_REQUEST))) << "kind 16";
    EXPECT_FALSE(send(frame_of_size(MAX_DIRECT_FRAME + 1))) << "28801 bytes";
    EXPECT_EQ(opened_by_remote().size(), 2u);
    EXPECT_EQ(view().budget_bytes, 200u) << "refused frames charge nothing";
}

// Waiting on locked ensures send runs while the holder thread keeps the table lock, so the false
// result shows try_lock_table returned without waiting; once the holder is joined the same call
// succeeds.
TEST_F(SendPathTest, AnswersFalseAtOnceWhileAnotherThreadHoldsTheTable) {
    make_ready(clock.now());
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        auto table = rig.endpoint().lock_table();
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    EXPECT_FALSE(send(frame_of_size(100)));
    release.set_value();
    holder.join();
    EXPECT_TRUE(rig.socket().sent().empty());
    EXPECT_TRUE(send(frame_of_size(100)));
}

// 18 bytes seal into one datagram of 46; 1172 (SINGLE_DATAGRAM_LIMIT) into exactly 1200; 1173 into
// chunks of 900 and 273 body bytes; 28800 (MAX_DIRECT_FRAME) into 32 chunks of 900.
TEST_F(SendPathTest, CutsFramesAboveOneDatagramIntoChunksOf900) {
    make_ready(clock.now());
    struct Case {
        std::size_t size;
        std::vector<std::size_t> datagram_sizes;
    };
    // 72, 73 and 74 differ only by the digits of part and count: one each for the two-chunk case,
    // while a count of 32 adds one, and parts 10 to 31 add one more.
    std::vector<std::size_t> thirty_two(32, 900 + 74 + 45);
    for (std::size_t i = 0; i < 10; ++i) thirty_two[i] = 900 + 73 + 45;  // parts 0-9 have one digit
    const Case cases[] = {
        {18, {18 + 28}},
        {SINGLE_DATAGRAM_LIMIT, {1200}},
        {SINGLE_DATAGRAM_LIMIT + 1, {900 + 72 + 45, 273 + 72 + 45}},
        {MAX_DIRECT_FRAME, thirty_two},
    };
    for (const auto& c : cases) {
        const wire::Packet packet = frame_of_size(c.size);
        ASSERT_TRUE(send(packet)) << c.size;
        const auto sent = rig.socket().sent();
        std::vector<std::size_t> sizes;
        for (const auto& datagram : sent) sizes.push_back(datagram.bytes.size());
        EXPECT_EQ(sizes, c.datagram_sizes) << c.size;

        // Chunks must each carry transport chunk, their own index, the total count and one shared
        // message id, and their bodies joined in order must decode to the packet sent.
        const auto packets = opened_by_remote();
        if (packets.size() == 1) {
            EXPECT_EQ(packets[0], packet);
            continue;
        }
        wire::Bytes joined;
        std::string message;
        for (std::size_t part = 0; part < packets.size(); ++part) {
            const auto control = wire::parse_control(packets[part].control).value();
            EXPECT_EQ(control.find("transport"), "chunk");
            EXPECT_EQ(control.find("part"), std::to_string(part));
            EXPECT_EQ(control.find("count"), std::to_string(packets.size()));
            if (part == 0) message = std::string(*control.find("message"));
            EXPECT_EQ(control.find("message"), message);
            joined.insert(joined.end(), packets[part].body.begin(), packets[part].body.end());
        }
        EXPECT_EQ(wire::decode_frame(joined).value(), packet);
        clock.advance(1001ms);  // a fresh budget window for the next case
        make_ready(clock.now());
    }
}

// Ten frames of 25600 fill the 256000-byte window exactly, which charge_budget allows because it
// refuses only a total above the budget; 18 more bytes are then refused.
TEST_F(SendPathTest, BudgetAllows256000BytesPerWindowOfMoreThanOneSecond) {
    make_ready(clock.now());
    const Instant start = clock.now();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(send(frame_of_size(25600)));
    EXPECT_FALSE(send(frame_of_size(18)));
    // At exactly 1 s the window's age is not above BUDGET_WINDOW, so it is kept; 1 ns later a new
    // window starts at that instant holding only the 18 bytes.
    clock.set(start + 1s);
    make_ready(clock.now());
    EXPECT_FALSE(send(frame_of_size(18))) << "exactly 1 s still belongs to the window";
    clock.set(start + 1s + 1ns);
    make_ready(clock.now());
    EXPECT_TRUE(send(frame_of_size(18)));
    EXPECT_EQ(view().budget_bytes, 18u);
    EXPECT_EQ(view().budget_start, start + 1s + 1ns);
}

// 5000 bytes make six chunks (5000 / 900 rounded up); with sends refused from the third on,
// send_chunks stops after two, and the 5000 bytes charged before sending stay charged.
TEST_F(SendPathTest, AFailedChunkStopsTheRestAndTheBudgetStaysCharged) {
    make_ready(clock.now());
    rig.socket().refuse_sends_from(2);
    EXPECT_FALSE(send(frame_of_size(5000)));
    EXPECT_EQ(rig.socket().sent().size(), 2u);
    EXPECT_EQ(view().budget_bytes, 5000u);
    rig.socket().refuse_sends_from(0);
    EXPECT_FALSE(send(frame_of_size(100)));
}

// A sealed frame of exactly 1200 bytes leaves as one datagram; one byte more is refused after its
// seal, which uses up its counter value all the same: the next datagram skips one.
TEST_F(SendPathTest, SendDatagramSendsUpTo1200SealedBytesAndUsesACounterForALargerOne) {
    const auto send_direct = [&](const wire::Packet& packet) {
        return with_peer([&](Peer& peer) { return send_datagram(rig.endpoint(), peer.cipher.send, packet, remote_address); });
    };
    const auto counter = [&] { return with_peer([](const Peer& peer) { return peer.cipher.send.counter(); }); };
    // A plain frame of MAX_DATAGRAM − SEAL_OVERHEAD seals to exactly MAX_DATAGRAM; one byte more
    // is sealed, then refused.
    const auto largest = frame_of_size(MAX_DATAGRAM - wire::SEAL_OVERHEAD);
    EXPECT_TRUE(send_direct(largest));
    const auto too_large = send_direct(frame_of_size(MAX_DATAGRAM - wire::SEAL_OVERHEAD + 1));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "UDP too large");
    // The two seals used counter values 0 and 1, so the next value is 2.
    EXPECT_EQ(counter(), 2u);
    EXPECT_TRUE(send_direct(largest));

    const auto sent = rig.socket().take_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), MAX_DATAGRAM);
    EXPECT_EQ(wire::get_u64(&sent[1].bytes[wire::HEADER_LEN + wire::KEY_ID_LEN]), 2u) << "counter 1 went to the refused seal";
    for (const auto& datagram : sent) EXPECT_EQ(remote->open(datagram.bytes), largest);
}

TEST_F(SendPathTest, ProbesAreRecordedOnlyWhenSentAndCountedOnlyOnAReadyPath) {
    // Probe 0 goes to remote_address before the peer is ready, probe 1 after, probe 2 elsewhere;
    // counted needs both ready and path == target, so only probe 1 has it.
    const SocketAddress other = v4_address(10, 0, 0, 3, 6000);
    auto probe_to = [&](const SocketAddress& target) {
        with_peer([&](Peer& peer) { send_probe(rig.endpoint(), peer, target); });
    };
    rig.socket().refuse_sends_from(0);
    probe_to(remote_address);
    EXPECT_TRUE(view().probes.empty());
    rig.socket().refuse_sends_from(std::nullopt);

    clock.advance(1234ns);
    probe_to(remote_address);  // not ready yet
    make_ready(clock.now());
    probe_to(remote_address);
    probe_to(other);
    const auto probes = view().probes;
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_FALSE(probes[0].counted);
    EXPECT_TRUE(probes[1].counted);
    EXPECT_FALSE(probes[2].counted);
    const auto ping = remote->open(rig.socket().sent().at(0).bytes).value();
    EXPECT_EQ(wire::text_of(ping.control), "transport:ping\n");
    EXPECT_EQ(wire::get_u64(ping.body.data()), probes[0].nonce);
    EXPECT_EQ(probes[0].nonce, std::chrono::nanoseconds(clock.now() - rig.endpoint().epoch()).count());
    EXPECT_EQ(rig.socket().sent().at(0).bytes.size(), 68u);

    // 3 + 94 = 97 probes: the ring keeps PROBE_RING, so the uncounted probe 0 is dropped and the
    // counted probe 1 becomes the oldest.
    for (int i = 0; i < 94; ++i) probe_to(other);
    EXPECT_EQ(view().probes.size(), PROBE_RING);
    EXPECT_TRUE(view().probes.front().counted) << "the 97th probe dropped the oldest";
}

}  // namespace
}  // namespace vexa::udp
