#pragma once
// Everything that leaves for a direct peer: application frames, keep-alive pings and pongs. Each
// datagram is one frame sealed with the peer's send direction, at most 1200 bytes.
#include <expected>
#include <string>
#include <string_view>

#include "udp/peer.hpp"
#include "udp/udp_endpoint.hpp"
#include "wire/packet.hpp"

namespace vexa::udp {

// Seals `packet` (using up one counter value, also when the result is refused as too large) and
// sends it. Errors: the sealing text, "UDP too large", "UDP发送失败". The caller holds the table lock.
std::expected<void, std::string> send_datagram(UdpEndpoint& endpoint, wire::CipherDirection& send,
                                               const wire::Packet& packet, const SocketAddress& target);

// Sends a kind-64 frame to a ready peer: as one datagram up to 1172 encoded bytes, else as up to
// 32 chunks of 900 bytes. False when the table is busy, the peer is unknown, not ready or its last
// pong is 4 s old, the frame is not kind 64 or over 28800 bytes, the peer's budget of 256000 bytes
// per window is spent, or a datagram could not be sent. Never waits for the table lock.
bool send_peer(UdpEndpoint& endpoint, std::string_view peer_id, const wire::Packet& packet);

// Sends one ping to `target` and records its Probe when it went out. The caller holds the table lock.
void send_probe(UdpEndpoint& endpoint, Peer& peer, const SocketAddress& target);

}  // namespace vexa::udp
