#include "udp/peer_events.hpp"

#include <cmath>

#include "udp/limits.hpp"
#include "base/base64.hpp"

namespace vexa::udp {

namespace {

nlohmann::json finite_or_null(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); }

}  // namespace

nlohmann::json peer_event(const Peer& peer) {
    nlohmann::json event = {
        {"type", "peer"},
        {"peerId", peer.peer_id},
        {"context", peer.context},
        {"ready", peer.ready},
        {"latency", finite_or_null(peer.latency)},
        {"queuedMs", 0},
    };
    if (peer.probes_resolved > LOSS_MIN_RESOLVED) {
        event["loss"] = finite_or_null(peer.loss);
        event["jitter"] = finite_or_null(peer.jitter);
    }
    return event;
}

nlohmann::json peer_packet_event(std::string_view peer_id, std::string_view context, wire::ByteView frame) {
    return {{"type", "peerPacket"}, {"peerId", peer_id}, {"context", context}, {"data", base::encode_base64(frame)}};
}

nlohmann::json udp_local_event(const std::vector<Candidate>& candidates) {
    nlohmann::json list = nlohmann::json::array();
    for (const Candidate& candidate : candidates) list.push_back({{"ip", candidate.ip}, {"port", candidate.port}});
    return {{"type", "udpLocal"}, {"candidates", std::move(list)}};
}

nlohmann::json network_changed_event() { return {{"type", "networkChanged"}}; }

}  // namespace vexa::udp
