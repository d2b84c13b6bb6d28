// The UDP thread's handling of received datagrams, with three open peers and four source addresses
// (each peer's candidate and one stranger), driven by a script of steps:
//   op 0: the bytes arrive as a raw datagram
//   op 1: the bytes are a plain frame that the chosen peer seals before it arrives (reaches key-id
//         choice, pings, pongs, chunks and data frames past the seal)
//   op 2: the virtual clock moves on by the bytes' first two bytes in milliseconds
//   op 3: a peer tick runs (forced when bit 2 of the op byte is set)
// Bits 2-3 of the op byte choose the peer (of three), bits 4-5 the source address, so that a ping
// comes from a new address or a pong from one that is not the path. Each step is [op][length,
// 2 bytes big-endian][bytes]. After every step the peers' records must stay within their bounds,
// everything sent must be a sealed datagram one of the peers can open, and every frame handed to
// the page must be a kind-64 plain frame; a frame a peer sealed reaches the page as that peer's.
#include <array>
#include <cstdlib>
#include <optional>

#include "udp/datagram_handler.hpp"
#include "udp/limits.hpp"
#include "udp/peer_tick.hpp"
#include "udp/testing/endpoint_rig.hpp"
#include "udp/testing/remote_peer.hpp"
#include "wire/frame.hpp"

namespace {

using namespace vexa;
using namespace vexa::udp;

constexpr std::size_t PEERS = 3;

void check_bounds(testing::EndpointRig& rig, std::array<std::optional<testing::RemotePeer>, PEERS>& remotes) {
    {
        auto table = rig.endpoint().lock_table();
        for (auto& [_, peer] : *table) {
            if (peer.probes.size() > PROBE_RING || peer.partials.size() > MAX_PARTIAL_MESSAGES) std::abort();
            for (const auto& [id, partial] : peer.partials) {
                if (partial.parts.empty() || partial.parts.size() > MAX_CHUNKS || partial.received > MAX_DIRECT_FRAME) {
                    std::abort();
                }
            }
            if (peer.loss < 0 || peer.loss > 1) std::abort();
        }
    }
    for (const auto& sent : rig.socket().take_sent()) {
        if (sent.bytes.size() > MAX_DATAGRAM) std::abort();
        bool opened = false;
        for (auto& remote : remotes) opened = opened || remote->open(sent.bytes);
        if (!opened) std::abort();
    }
    for (const auto& frame : rig.page_frames()) {
        const auto packet = wire::decode_frame(frame);
        if (!packet || packet->kind != wire::KIND_PEER) std::abort();
    }
    rig.events().clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::FakeClock clock;
    testing::EndpointRig rig(clock, testing::v4_address(10, 0, 0, 1, 4000));
    const std::array<SocketAddress, 4> addresses = {
        testing::v4_address(10, 0, 0, 2, 5000), testing::v4_address(10, 0, 0, 3, 5000),
        testing::v4_address(10, 0, 0, 4, 5000), testing::v4_address(192, 0, 2, 9, 6000)};
    std::array<Config, PEERS> configs;
    std::array<std::optional<testing::RemotePeer>, PEERS> remotes;
    for (std::size_t i = 0; i < PEERS; ++i) {
        configs[i] = testing::peer_pair(rig.address(), addresses[i], static_cast<char>('1' + i)).a;
        if (!open_peer(rig.endpoint(), configs[i])) std::abort();
        remotes[i].emplace(configs[i]);
    }

    wire::ByteView input(data, size);
    while (input.size() >= 3) {
        const std::uint8_t op = input[0];
        const std::size_t length = std::min<std::size_t>(input.size() - 3, std::size_t{input[1]} << 8 | input[2]);
        const auto bytes = input.subspan(3, length);
        input = input.subspan(3 + length);
        const std::size_t peer = (op >> 2 & 3) % PEERS;
        const SocketAddress& source = addresses[op >> 4 & 3];
        switch (op & 3) {
            case 0:
                if (auto delivery = handle_datagram(rig.endpoint(), bytes, source)) deliver(rig.endpoint(), *delivery);
                break;
            case 1:
                if (auto packet = wire::decode_frame(bytes)) {
                    if (auto delivery = handle_datagram(rig.endpoint(), remotes[peer]->seal(*packet), source)) {
                        if (delivery->peer_id != configs[peer].peer_id) std::abort();
                        deliver(rig.endpoint(), *delivery);
                    }
                }
                break;
            case 2:
                if (bytes.size() >= 2) clock.advance(std::chrono::milliseconds(std::size_t{bytes[0]} << 8 | bytes[1]));
                break;
            default:
                run_peer_tick(rig.endpoint(), (op & 4) != 0);
                break;
        }
        check_bounds(rig, remotes);
    }
    return 0;
}
