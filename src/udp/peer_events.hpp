#pragma once
// The page events of the direct path. nlohmann's default object writes its keys in byte order,
// which is the order the page events use.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "udp/peer.hpp"
#include "udp/peer_config.hpp"

namespace vexa::udp {

// {"type":"peer", peerId, context, ready, latency (null when not finite), queuedMs 0}, and "loss"
// and "jitter" once more than 4 counted probes ended.
nlohmann::json peer_event(const Peer& peer);

// {"type":"peerPacket", peerId, context, data: base64 of the plain frame}.
nlohmann::json peer_packet_event(std::string_view peer_id, std::string_view context, wire::ByteView frame);

// {"type":"udpLocal", candidates: [{ip, port}...]}.
nlohmann::json udp_local_event(const std::vector<Candidate>& candidates);

// {"type":"networkChanged"}.
nlohmann::json network_changed_event();

}  // namespace vexa::udp
