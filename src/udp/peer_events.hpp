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

// {"type":"peerPacket", peerId, context, data: base64 of the plain frame}, one for every frame a
// peer sends. The receiving thread keeps one and fills it anew for each frame: its object and its
// texts stay, so a delivery allocates nothing once they have grown to the frames' sizes.
class PeerPacketEvent {
public:
    PeerPacketEvent();
    PeerPacketEvent(const PeerPacketEvent&) = delete;
    PeerPacketEvent& operator=(const PeerPacketEvent&) = delete;

    // The event for `packet` from the peer, valid until the next fill; nothing when the packet
    // cannot be framed.
    const nlohmann::json* fill(std::string_view peer_id, std::string_view context, const wire::Packet& packet);

private:
    nlohmann::json event_;
    // The texts inside `event_`; a map's values stay where they are.
    std::string* peer_id_;
    std::string* context_;
    std::string* data_;
};

// {"type":"udpLocal", candidates: [{ip, port}...]}.
nlohmann::json udp_local_event(const std::vector<Candidate>& candidates);

// {"type":"networkChanged"}.
nlohmann::json network_changed_event();

}  // namespace vexa::udp
