#pragma once
// One endpoint over fakes on a virtual clock; and the same with one peer open, and that peer's far
// side for writing the datagrams it would send and reading the ones sent to it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "udp/datagram_handler.hpp"
#include "udp/testing/endpoint_rig.hpp"
#include "udp/testing/remote_peer.hpp"
#include "wire/bytes.hpp"

namespace vexa::udp::testing {

// The 8 bytes of a ping or pong carrying `nonce`.
inline wire::Bytes nonce_bytes(std::uint64_t nonce) {
    wire::Bytes bytes(8);
    wire::put_u64(bytes.data(), nonce);
    return bytes;
}

class RigFixture : public ::testing::Test {
protected:
    std::size_t open_peers() { return rig.endpoint().lock_table()->size(); }

    platform::FakeClock clock;
    EndpointRig rig{clock, v4_address(10, 0, 0, 1, 4000)};
};

class PeerFixture : public RigFixture {
protected:
    PeerFixture() {
        config = peer_pair(rig.address(), remote_address).a;
        remote.emplace(config);
        EXPECT_TRUE(open_peer(rig.endpoint(), config));
    }

    // Runs `inspect` on the open peer under the table lock.
    template <typename Inspect>
    auto with_peer(Inspect&& inspect) {
        auto table = rig.endpoint().lock_table();
        return inspect(*table->find(config.peer_id));
    }
    void make_ready(const SocketAddress& path, Instant last_pong) {
        with_peer([&](Peer& peer) {
            peer.path = path;
            peer.ready = true;
            peer.last_pong = last_pong;
        });
    }
    // Handles one datagram as the loop does, delivery included.
    void receive(const wire::Bytes& datagram, const SocketAddress& from) {
        if (handle_datagram(rig.endpoint(), datagram, from, delivery)) deliver(rig.endpoint(), delivery, packet_event);
    }
    void receive_sealed(const wire::Packet& packet, const SocketAddress& from) { receive(remote->seal(packet), from); }
    // What the endpoint sent since the last call, opened with the far side's keys.
    std::vector<std::pair<wire::Packet, SocketAddress>> sent_packets() {
        std::vector<std::pair<wire::Packet, SocketAddress>> packets;
        for (const auto& sent : rig.socket().take_sent()) {
            auto packet = remote->open(sent.bytes);
            EXPECT_TRUE(packet) << "a datagram the peer cannot open";
            if (packet) packets.emplace_back(std::move(*packet), sent.target);
        }
        return packets;
    }

    SocketAddress remote_address = v4_address(10, 0, 0, 2, 5000);
    PeerDelivery delivery;
    PeerPacketEvent packet_event;
    Config config;
    std::optional<RemotePeer> remote;
};

}  // namespace vexa::udp::testing
