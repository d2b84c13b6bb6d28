#pragma once
// What the UDP thread does with one received datagram: find the open peer whose receive key opens
// it, answer its pings, match its pongs to our probes, put its chunks together, and hand complete
// application frames to the running component or else to the page.
#include <optional>
#include <string>

#include "udp/peer_events.hpp"
#include "udp/udp_endpoint.hpp"
#include "wire/packet.hpp"

namespace vexa::udp {

// A complete frame from a peer, delivered after the table lock is released.
struct PeerDelivery {
    wire::Packet packet;
    std::string peer_id;
    std::string context;
};

// Takes the table lock for the whole datagram; pongs and probes go out under it. A datagram over
// 1200 bytes, one no open peer can open, and every other fault is dropped without a trace. True
// when `delivery` now holds a complete frame to deliver; the receiving thread keeps one delivery
// and hands it in again and again, so that its buffers are reused.
bool handle_datagram(UdpEndpoint& endpoint, wire::ByteView datagram, const SocketAddress& source,
                     PeerDelivery& delivery);

// Offers the frame to the running component first; otherwise the page gets "peerPacket", filled
// into the receiving thread's `event`.
void deliver(UdpEndpoint& endpoint, const PeerDelivery& delivery, PeerPacketEvent& event);

}  // namespace vexa::udp
