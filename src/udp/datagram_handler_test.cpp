/*
 * Drives handle_datagram and deliver through the peer fixture. Each test feeds datagrams from
 * chosen addresses, advances the fixture's clock by hand, and then inspects the page's
 * "peerPacket" events, the frames routed to the component, the datagrams sent, and the peer's own
 * fields read through with_peer.
 */
#include "udp/datagram_handler.hpp"

#include <gtest/gtest.h>

#include "udp/peer_payloads.hpp"
#include "udp/send_path.hpp"
#include "udp/testing/peer_fixture.hpp"
#include "base/base64.hpp"
#include "wire/frame.hpp"

namespace vexa::udp {
namespace {

using namespace std::chrono_literals;
using testing::nonce_bytes;
using testing::v4_address;

// Body of body_size bytes, each set to 0x42.
wire::Packet data_frame(std::string_view control, std::size_t body_size) {
    return wire::make_packet(wire::KIND_PEER, control, wire::Bytes(body_size, 0x42));
}

class DatagramHandlerTest : public testing::PeerFixture {
protected:
    std::size_t page_packets() { return rig.events().of_type("peerPacket").size(); }
};

// The page event carries the sender's peerId and context from config, plus the base64 of the whole
// encoded frame.
TEST_F(DatagramHandlerTest, DeliversADataFrameToThePageWithItsSender) {
    const wire::Packet frame = data_frame("type:move\n", 10);
    receive_sealed(frame, remote_address);
    const auto events = rig.events().of_type("peerPacket");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.dump(), nlohmann::json({{"type", "peerPacket"},
                                                      {"peerId", config.peer_id},
                                                      {"context", config.context},
                                                      {"data", base::encode_base64(wire::encode_frame(frame).value())}})
                                          .dump());
    ASSERT_EQ(rig.routed().size(), 1u) << "the component is asked first";
    EXPECT_EQ(rig.routed()[0].second, config.peer_id);

    // Once the component takes frames, the page count stays at 1.
    rig.component_takes_frames(true);
    receive_sealed(frame, remote_address);
    EXPECT_EQ(page_packets(), 1u) << "a frame the component took does not reach the page";
}

// The receiving thread fills one event again and again: a shorter frame after a longer one leaves
// nothing of the longer one behind.
TEST_F(DatagramHandlerTest, EachFrameGetsAnEventOfItsOwn) {
    // Long and short controls and bodies alternate, so any leftover from a longer frame would show
    // in the next event.
    const wire::Packet frames[] = {data_frame("type:a\n", 1000), data_frame("", 10), data_frame("type:long-name\n", 0),
                                   data_frame("", 1), data_frame("type:b\n", 600)};
    for (const auto& frame : frames) receive_sealed(frame, remote_address);
    const auto events = rig.events().of_type("peerPacket");
    ASSERT_EQ(events.size(), std::size(frames));
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, nlohmann::json({{"type", "peerPacket"},
                                                   {"peerId", config.peer_id},
                                                   {"context", config.context},
                                                   {"data", base::encode_base64(wire::encode_frame(frames[i]).value())}}))
            << "frame " << i;
    }
}

TEST_F(DatagramHandlerTest, DropsFaultyDatagramsWithoutATrace) {
    struct Case {
        const char* what;
        std::function<wire::Bytes()> datagram;
    };
    // The largest datagram: 45 bytes of header, seal and control-less frame around 1155 body bytes.
    const auto largest = data_frame("", MAX_DATAGRAM - 45);
    const Case cases[] = {
        {"1201 bytes", [&] { return remote->seal(data_frame("", MAX_DATAGRAM - 44)); }},
        {"tampered", [&] {
             auto bytes = remote->seal(largest);
             // Flipping one bit inside the sealed bytes must make the open fail.
             bytes[40] ^= 1;
             return bytes;
         }},
        {"sealed with the peer's receive key (our own, reflected)",
         [&] {
             testing::RemotePeer ourselves(Config{config.peer_id, config.context, config.master, !config.initiator, {}});
             return ourselves.seal(largest);
         }},
        {"kind 16", [&] { return remote->seal(wire::make_packet(wire::KIND_REQUEST, "", wire::Bytes(4))); }},
        {"bad control", [&] { return remote->seal(data_frame("no colon\n", 1)); }},
        {"unknown transport", [&] { return remote->seal(data_frame("transport:other\n", 1)); }},
        {"plain frame", [&] { return wire::encode_frame(largest).value(); }},
        {"garbage", [&] { return wire::Bytes(100, 0xFC); }},
    };
    for (const auto& c : cases) {
        receive(c.datagram(), remote_address);
        EXPECT_EQ(page_packets(), 0u) << c.what;
        EXPECT_TRUE(rig.routed().empty()) << c.what;
        // A dropped datagram triggers no pong or probe either.
        EXPECT_TRUE(rig.socket().sent().empty()) << c.what;
    }
    receive(remote->seal(largest), remote_address);
    EXPECT_EQ(page_packets(), 1u) << "exactly 1200 bytes is handled";
}

// The same sealed bytes count once; after closing and reopening the same config they are still
// refused, while a freshly sealed frame is accepted.
TEST_F(DatagramHandlerTest, ADatagramSeenBeforeIsARefusedReplay) {
    const auto datagram = remote->seal(data_frame("", 5));
    receive(datagram, remote_address);
    receive(datagram, remote_address);
    EXPECT_EQ(page_packets(), 1u);
    close_peers(rig.endpoint());
    receive(datagram, remote_address);
    EXPECT_EQ(page_packets(), 1u) << "nothing opens while no peer is open";
    ASSERT_TRUE(open_peer(rig.endpoint(), config));
    receive(datagram, remote_address);
    EXPECT_EQ(page_packets(), 1u) << "the re-opened peer remembers what it accepted";
    receive_sealed(data_frame("", 5), remote_address);
    EXPECT_EQ(page_packets(), 2u);
}

TEST_F(DatagramHandlerTest, PingsAreAnsweredAndANewAddressIsProbedOnceIn500ms) {
    const SocketAddress elsewhere = v4_address(192, 168, 7, 7, 7000);
    // Bodies of 7 and 9 bytes miss the 8-byte nonce length, so nothing is sent.
    for (const std::size_t size : {7u, 9u}) {
        receive_sealed(wire::make_packet(wire::KIND_PEER, "transport:ping\n", wire::Bytes(size)), remote_address);
    }
    EXPECT_TRUE(sent_packets().empty()) << "a ping body must be 8 bytes";

    auto ping_from = [&](const SocketAddress& from, std::uint64_t nonce) {
        receive_sealed(make_ping(nonce), from);
        return sent_packets();
    };
    // A first ping from an unprobed address gets a pong and then a probe, both sent to that
    // address.
    auto sent = ping_from(elsewhere, 77);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, make_pong(nonce_bytes(77)));
    EXPECT_EQ(sent[0].second, elsewhere);
    EXPECT_EQ(wire::text_of(sent[1].first.control), "transport:ping\n");
    EXPECT_EQ(sent[1].second, elsewhere);

    // The probe is 499 ms old, so only a pong goes out; 1 ms later the hold has passed and a new
    // probe follows.
    clock.advance(499ms);
    EXPECT_EQ(ping_from(elsewhere, 78).size(), 1u) << "probed 499 ms ago";
    clock.advance(1ms);
    EXPECT_EQ(ping_from(elsewhere, 79).size(), 2u) << "probed 500 ms ago";

    // Once remote_address is the ready path, pinging from it sends just the pong.
    make_ready(remote_address, clock.now());
    EXPECT_EQ(ping_from(remote_address, 80).size(), 1u) << "the path itself is not probed";
}

TEST_F(DatagramHandlerTest, PongsMatchProbesAndChooseThePath) {
    const SocketAddress other = v4_address(192, 168, 7, 7, 7000);
    auto probe = [&](const SocketAddress& target) {
        with_peer([&](Peer& peer) { send_probe(rig.endpoint(), peer, target); });
        return with_peer([](const Peer& peer) { return peer.probes.back(); });
    };
    // Sent before the peer is ready, so this probe is not counted.
    const Probe first = probe(remote_address);
    clock.advance(40ms);
    // A wrong nonce from the right address and the right nonce from the wrong address both leave
    // the probe in place.
    receive_sealed(make_pong(nonce_bytes(first.nonce + 1)), remote_address);
    receive_sealed(make_pong(nonce_bytes(first.nonce)), other);
    EXPECT_EQ(with_peer([](const Peer& peer) { return peer.probes.size(); }), 1u) << "wrong nonce or address";

    // The round trip is 40 ms: latency 40, and the first jitter is 0.2 × 40 = 8.
    receive_sealed(make_pong(nonce_bytes(first.nonce)), remote_address);
    with_peer([&](const Peer& peer) {
        EXPECT_TRUE(peer.probes.empty());
        EXPECT_DOUBLE_EQ(peer.latency, 40);
        EXPECT_DOUBLE_EQ(peer.jitter, 8) << "the first answer sets the jitter to 0.2 x rtt";
        EXPECT_EQ(peer.path, remote_address) << "a peer that is not ready takes the pong's address";
        EXPECT_EQ(peer.last_pong, clock.now());
        EXPECT_EQ(peer.probes_resolved, 0u) << "a probe sent before readiness is not counted";
    });

    make_ready(remote_address, clock.now());
    const Instant path_pong = clock.now();
    const Probe counted = probe(remote_address);
    const Probe aside = probe(other);
    clock.advance(10ms);
    // The aside pong arrives after 10 ms, so latency becomes 10 and jitter becomes 0.8 × 8 + 0.2 ×
    // |10 − 40| = 12.4. The path and last_pong stay as they were, because the peer is ready and
    // the source is not its path.
    receive_sealed(make_pong(nonce_bytes(aside.nonce)), other);
    with_peer([&](const Peer& peer) {
        EXPECT_DOUBLE_EQ(peer.latency, 10);
        EXPECT_DOUBLE_EQ(peer.jitter, 0.8 * 8 + 0.2 * 30);
        EXPECT_EQ(peer.path, remote_address) << "a ready peer keeps its path";
        EXPECT_EQ(peer.last_pong, path_pong);
    });
    // The counted probe is answered from the path, so last_pong moves and both counters reach 1.
    receive_sealed(make_pong(nonce_bytes(counted.nonce)), remote_address);
    with_peer([&](const Peer& peer) {
        EXPECT_EQ(peer.last_pong, clock.now());
        EXPECT_EQ(peer.probes_resolved, 1u);
        EXPECT_EQ(peer.probes_answered, 1u);
    });

    // After 8 s the pong falls outside the window, so the late probe stays listed.
    const Probe late = probe(remote_address);
    clock.advance(8s);
    receive_sealed(make_pong(nonce_bytes(late.nonce)), remote_address);
    EXPECT_EQ(with_peer([](const Peer& peer) { return peer.probes.size(); }), 1u) << "a pong 8 s late matches nothing";
}

TEST_F(DatagramHandlerTest, ChunksOfAMessageComeTogetherInPartOrder) {
    // 2000 body bytes encode into three slices of at most 900 bytes.
    const wire::Packet frame = data_frame("type:big\n", 2000);
    const auto encoded = wire::encode_frame(frame).value();
    const std::string id(32, 'd');
    auto part = [&](std::size_t i) {
        const auto slice = wire::ByteView(encoded).subspan(i * 900, std::min<std::size_t>(900, encoded.size() - i * 900));
        return make_chunk(id, i, 3, slice);
    };
    // Parts 2 and 0 alone deliver nothing; part 1 completes the message, and the page receives
    // exactly the encoded bytes.
    receive_sealed(part(2), remote_address);
    receive_sealed(part(0), remote_address);
    EXPECT_EQ(page_packets(), 0u);
    receive_sealed(part(1), remote_address);
    ASSERT_EQ(rig.page_frames().size(), 1u);
    EXPECT_EQ(rig.page_frames()[0], encoded);
    EXPECT_EQ(with_peer([](const Peer& peer) { return peer.partials.size(); }), 0u);

    // A complete message that is not a kind-64 frame is dropped.
    const auto request = wire::encode_frame(wire::make_packet(wire::KIND_REQUEST, "", wire::Bytes(1000))).value();
    receive_sealed(make_chunk(std::string(32, 'e'), 0, 2, wire::ByteView(request).first(900)), remote_address);
    receive_sealed(make_chunk(std::string(32, 'e'), 1, 2, wire::ByteView(request).subspan(900)), remote_address);
    EXPECT_EQ(page_packets(), 1u);
}

}  // namespace
}  // namespace vexa::udp
