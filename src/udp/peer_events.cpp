#include "udp/peer_events.hpp"

#include <array>
#include <cmath>

#include "udp/limits.hpp"
#include "base/base64.hpp"
#include "wire/frame.hpp"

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

std::optional<nlohmann::json> peer_packet_event(std::string peer_id, std::string context, const wire::Packet& packet) {
    // One for every frame a peer sends: the text is encoded from the frame's pieces, and the
    // object is filled in place, without the copies of a joined frame or an initializer list.
    const auto header = wire::write_frame_header(packet, false);
    if (!header) return std::nullopt;
    const std::array<wire::ByteView, 3> frame{wire::ByteView(*header), wire::ByteView(packet.control), wire::ByteView(packet.body)};
    nlohmann::json event(nlohmann::json::value_t::object);
    auto& fields = event.get_ref<nlohmann::json::object_t&>();
    fields.emplace("type", "peerPacket");
    fields.emplace("peerId", std::move(peer_id));
    fields.emplace("context", std::move(context));
    fields.emplace("data", base::encode_base64(frame));
    return event;
}

nlohmann::json udp_local_event(const std::vector<Candidate>& candidates) {
    nlohmann::json list = nlohmann::json::array();
    for (const Candidate& candidate : candidates) list.push_back({{"ip", candidate.ip}, {"port", candidate.port}});
    return {{"type", "udpLocal"}, {"candidates", std::move(list)}};
}

nlohmann::json network_changed_event() { return {{"type", "networkChanged"}}; }

}  // namespace vexa::udp
