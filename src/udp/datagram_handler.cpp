/*
 * Turns one received datagram into either nothing or a complete peer frame held in a reused
 * PeerDelivery. handle_datagram locks the peer table, opens the datagram with the first peer whose
 * receive key fits, parses its control, and dispatches on the transport key: a frame without one
 * is delivered, pings are answered, pongs are matched to probes, and chunks go to reassembly.
 * deliver runs afterwards without the table, offering the frame to the component route before the
 * page event.
 */
#include "udp/datagram_handler.hpp"

#include <algorithm>

#include "udp/chunk_reassembly.hpp"
#include "udp/limits.hpp"
#include "udp/peer_events.hpp"
#include "udp/peer_payloads.hpp"
#include "udp/peer_stats.hpp"
#include "udp/send_path.hpp"
#include "wire/control.hpp"
#include "wire/frame.hpp"
#include "wire/sealed_frame.hpp"

namespace vexa::udp {

namespace {

// The key id sits right after the header; comparing it first spares a peer whose key cannot fit
// the work of a failed open. The open then checks everything again.
bool may_fit(const Peer& peer, wire::ByteView datagram) {
    const auto& id = peer.cipher.receive.key_id();
    // A datagram too short to hold the key id is rejected before std::equal could read past its
    // end.
    return datagram.size() >= wire::HEADER_LEN + id.size() &&
           std::equal(id.begin(), id.end(), datagram.begin() + wire::HEADER_LEN);
}

// The peer whose receive key opens the datagram, its frame opened into `packet`.
Peer* open_from_any_peer(PeerTable& table, wire::ByteView datagram, wire::Packet& packet) {
    // Peers are tried in table order and the first whose key opens the datagram wins; `packet` is
    // filled in place so its buffers are reused.
    for (auto& [_, peer] : table) {
        if (!may_fit(peer, datagram)) continue;
        if (wire::open_sealed_frame_into(peer.cipher.receive, datagram, wire::ReplayMode::datagram, packet)) return &peer;
    }
    return nullptr;
}

void answer_ping(UdpEndpoint& endpoint, Peer& peer, wire::ByteView nonce, const SocketAddress& source, Instant now) {
    // A body of any other length is ignored outright: no pong and no probe.
    if (nonce.size() != PROBE_NONCE_LEN) return;
    (void)send_datagram(endpoint, peer.cipher.send, make_pong(nonce), source);
    if (peer.path == source) return;
    // A probe to this address younger than PING_PROBE_HOLD suppresses another one; the tests show
    // 499 ms suppressed and 500 ms probed again.
    const bool probed_lately = std::any_of(peer.probes.begin(), peer.probes.end(), [&](const Probe& probe) {
        return probe.target == source && platform::age_of(probe.sent, now) < PING_PROBE_HOLD;
    });
    if (!probed_lately) send_probe(endpoint, peer, source);
}

void take_pong(Peer& peer, wire::ByteView nonce, const SocketAddress& source, Instant now) {
    if (nonce.size() != PROBE_NONCE_LEN) return;
    const std::uint64_t value = wire::get_u64(nonce.data());
    const auto probe = std::find_if(peer.probes.begin(), peer.probes.end(), [&](const Probe& candidate) {
        // A match needs the same address, the same nonce and an age below PONG_WINDOW; older
        // probes stay in the list unmatched.
        return candidate.target == source && candidate.nonce == value && platform::age_of(candidate.sent, now) < PONG_WINDOW;
    });
    if (probe == peer.probes.end()) return;
    const Duration rtt = platform::age_of(probe->sent, now);
    // Only probes marked counted raise the two counters, and they always rise together.
    if (probe->counted) {
        ++peer.probes_resolved;
        ++peer.probes_answered;
    }
    peer.probes.erase(probe);
    // Every matched pong feeds the round-trip statistics, including one from an address that is
    // not the path.
    record_round_trip(peer, milliseconds_of(rtt));
    // A ready peer keeps its path; another address only takes over once the path has gone quiet.
    if (peer.path == source) {
        peer.last_pong = now;
    } else if (!peer.ready) {
        peer.path = source;
        peer.last_pong = now;
    }
}

}  // namespace

bool handle_datagram(UdpEndpoint& endpoint, wire::ByteView datagram, const SocketAddress& source,
                     PeerDelivery& delivery) {
    // Oversized datagrams are refused before the lock is taken.
    if (datagram.size() > MAX_DATAGRAM) return false;
    // The guard holds the lock until return, so pongs, probes and reassembly all run under it.
    auto table = endpoint.lock_table();
    wire::Packet& packet = delivery.packet;
    Peer* sender = open_from_any_peer(*table, datagram, packet);
    if (sender == nullptr || packet.kind != wire::KIND_PEER) return false;
    Peer& peer = *sender;
    const auto control = wire::parse_control(packet.control);
    // A frame whose control fails to parse is dropped even when it carries no transport.
    if (!control) return false;
    // Copied while the table is locked: the peer may be closed before the delivery.
    const auto deliver_from_peer = [&] {
        delivery.peer_id.assign(peer.peer_id);
        delivery.context.assign(peer.context);
        return true;
    };

    const Instant now = endpoint.clock().now();
    const auto transport = control->find(TRANSPORT_KEY);
    if (!transport) return deliver_from_peer();
    if (*transport == TRANSPORT_PING) {
        answer_ping(endpoint, peer, packet.body, source, now);
    } else if (*transport == TRANSPORT_PONG) {
        take_pong(peer, packet.body, source, now);
    } else if (*transport == TRANSPORT_CHUNK) {
        // The body moves into reassembly; when a message completes, `packet` is replaced by the
        // rebuilt frame. An incomplete chunk, like an unknown transport, falls through to false.
        auto frame = accept_chunk(peer.partials, *control, std::move(packet.body), now);
        if (frame) {
            packet = std::move(*frame);
            return deliver_from_peer();
        }
    }
    return false;
}

void deliver(UdpEndpoint& endpoint, const PeerDelivery& delivery, PeerPacketEvent& event) {
    const auto& route = endpoint.component().route_to_component;
    // A route that returns true has consumed the frame and the page hears nothing.
    if (route && route(delivery.packet, delivery.peer_id)) return;
    // When fill gives nothing, no event is pushed.
    if (const auto* filled = event.fill(delivery.peer_id, delivery.context, delivery.packet)) endpoint.events().push(*filled);
}

}  // namespace vexa::udp
