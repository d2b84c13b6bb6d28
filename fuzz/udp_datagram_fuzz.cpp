// The UDP thread's handling of received datagrams, with three open peers and four source addresses
// (each peer's candidate and one stranger), driven by a script of steps:
//   op 0: the bytes arrive as a raw datagram
//   op 1: the bytes are a plain frame that the chosen peer seals before it arrives (reaches key-id
//         choice, pings, pongs, chunks and data frames past the seal)
//   op 2: the virtual clock moves on by the bytes' first two bytes in milliseconds
//   op 3: a peer tick runs (forced when bit 2 of the op byte is set)
//   op 4: like op 1, but the network holds the datagram back instead of delivering it
//   op 5: a datagram sealed earlier (by op 1 or 4; the first byte picks which) arrives, again or late
//   op 6: the chosen peer's send counter moves on by the bytes' first two bytes plus one, as if that
//         many datagrams were lost, so its next one jumps ahead of the receiver's window
//   op 7: as op 3
// Bits 0-1 and 6 of the op byte give the op, bits 2-3 choose the peer (of three), bits 4-5 the source
// address, so that a ping comes from a new address or a pong from one that is not the path. Each
// step is [op][length, 2 bytes big-endian][bytes]. After every step the peers' records must stay
// within their bounds, everything sent must be a sealed datagram one of the peers can open, and
// every frame handed to the page must be a kind-64 plain frame; a frame a peer sealed reaches the
// page as that peer's, and no sealed datagram is ever taken twice.
//
// max_len 40000: 32 chunks of a frame at the 28,800-byte direct limit, each sealed by its own step
// (about 1,000 bytes), with room for ticks and replays between them.
#include <array>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "fuzz_steps.hpp"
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
// Sealed datagrams kept for op 5, oldest dropped first.
constexpr std::size_t KEPT_DATAGRAMS = 64;

struct Sealed {
    std::size_t peer;
    wire::Bytes bytes;
};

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

// What the receiving side has taken from a peer so far: its highest counter and how many of the
// window it saw. A datagram taken for the first time changes one of the two.
std::pair<std::optional<std::uint64_t>, std::size_t> window_state(testing::EndpointRig& rig, const Config& config) {
    auto table = rig.endpoint().lock_table();
    const Peer* peer = table->find(config.peer_id);
    if (!peer) std::abort();
    return {peer->cipher.receive.highest(), peer->cipher.receive.seen_count()};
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
    std::vector<Sealed> kept;
    // Kept and handed in again for every datagram, as the receiving thread does.
    PeerDelivery delivery;
    PeerPacketEvent event;
    // Per peer, the send counters of the datagrams the receiver took.
    std::array<std::set<std::uint64_t>, PEERS> taken;

    // One sealed datagram of `peer` arrives from `source`; it must be taken at most once, and what
    // it delivers is that peer's. Taken means: it moved the receiver's window, or it was delivered
    // or answered (so a replay that got past the window shows too).
    const auto arrive = [&](std::size_t peer, wire::ByteView bytes, const SocketAddress& source) {
        const auto window = window_state(rig, configs[peer]);
        const std::size_t sent = rig.socket().sent().size();
        const bool delivered = handle_datagram(rig.endpoint(), bytes, source, delivery);
        const bool took = delivered || rig.socket().sent().size() != sent || window_state(rig, configs[peer]) != window;
        if (took && !taken[peer].insert(wire::get_u64(bytes.data() + 21)).second) std::abort();
        if (delivered) {
            if (delivery.peer_id != configs[peer].peer_id) std::abort();
            deliver(rig.endpoint(), delivery, event);
        }
    };
    const auto seal = [&](std::size_t peer, wire::ByteView bytes) -> std::optional<wire::Bytes> {
        auto packet = wire::decode_frame(bytes);
        if (!packet) return std::nullopt;
        auto sealed = wire::encode_sealed_frame(remotes[peer]->send(), *packet);
        if (!sealed) return std::nullopt;
        if (kept.size() == KEPT_DATAGRAMS) kept.erase(kept.begin());
        kept.push_back({peer, *sealed});
        return std::move(*sealed);
    };

    fuzzing::Steps steps(wire::ByteView(data, size));
    while (const auto step = steps.next()) {
        const auto [op, bytes] = *step;
        const std::size_t peer = (op >> 2 & 3) % PEERS;
        const SocketAddress& source = addresses[op >> 4 & 3];
        const std::uint16_t amount = bytes.size() >= 2 ? static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]) : 0;
        switch ((op & 3) | (op >> 4 & 4)) {
            case 0:
                if (handle_datagram(rig.endpoint(), bytes, source, delivery)) deliver(rig.endpoint(), delivery, event);
                break;
            case 1:
                if (const auto sealed = seal(peer, bytes)) arrive(peer, *sealed, source);
                break;
            case 2:
                if (bytes.size() >= 2) clock.advance(std::chrono::milliseconds(amount));
                break;
            case 4:
                (void)seal(peer, bytes);
                break;
            case 5:
                if (!kept.empty() && !bytes.empty()) {
                    const Sealed again = kept[bytes[0] % kept.size()];
                    arrive(again.peer, again.bytes, source);
                }
                break;
            case 6: {
                auto& send = remotes[peer]->send();
                send.advance_to(send.counter() + amount + 1);
                break;
            }
            default:
                run_peer_tick(rig.endpoint(), (op & 4) != 0);
                break;
        }
        check_bounds(rig, remotes);
    }
    return 0;
}
