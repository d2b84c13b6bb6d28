#pragma once
// The page events of the direct path. nlohmann's default object writes its keys in byte order,
// which is the order the page events use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "udp/peer.hpp"
#include "udp/peer_config.hpp"
#include "wire/packet.hpp"

namespace vexa::udp {

// {"type":"peer", peerId, context, ready, latency (null when not finite), queuedMs 0}, and "loss"
// and "jitter" once more than 4 counted probes ended.
nlohmann::json peer_event(const Peer& peer);

// {"type":"peerPacket", peerId, context, data: base64 of the plain frame of `packet`}; nothing when
// the packet cannot be framed.
std::optional<nlohmann::json> peer_packet_event(std::string peer_id, std::string context, const wire::Packet& packet);

// {"type":"udpLocal", candidates: [{ip, port}...]}.
nlohmann::json udp_local_event(const std::vector<Candidate>& candidates);

// {"type":"networkChanged"}.
nlohmann::json network_changed_event();

}  // namespace vexa::udp
