/*
 * Builds the page events of the direct path as JSON. peer_event reports a peer's state and writes
 * non-finite figures as null, and udp_local_event lists the local candidates. PeerPacketEvent
 * keeps one event object whose three string values it rewrites for each delivered frame, encoding
 * the frame as base64 straight from its header, control and body.
 */
#include "udp/peer_events.hpp"

#include <array>
#include <cmath>

#include "udp/limits.hpp"
#include "base/base64.hpp"
#include "wire/frame.hpp"

namespace vexa::udp {

namespace {

// JSON has no NaN or infinity, so such values become null.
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
    // Loss and jitter are left out until more than LOSS_MIN_RESOLVED (4) probes were resolved;
    // with exactly 4 resolved, the keys are absent.
    if (peer.probes_resolved > LOSS_MIN_RESOLVED) {
        event["loss"] = finite_or_null(peer.loss);
        event["jitter"] = finite_or_null(peer.jitter);
    }
    return event;
}

// The pointers are taken once the object is built. They stay valid because fill only assigns to
// these strings and never adds or removes keys.
PeerPacketEvent::PeerPacketEvent()
    : event_({{"type", "peerPacket"}, {"peerId", ""}, {"context", ""}, {"data", ""}}),
      peer_id_(&event_["peerId"].get_ref<std::string&>()),
      context_(&event_["context"].get_ref<std::string&>()),
      data_(&event_["data"].get_ref<std::string&>()) {}

const nlohmann::json* PeerPacketEvent::fill(std::string_view peer_id, std::string_view context,
                                            const wire::Packet& packet) {
    // The header is written first, so a packet that cannot be framed returns null before any field
    // is touched, and the previous event stays as it was.
    const auto header = wire::write_frame_header(packet, false);
    if (!header) return nullptr;
    peer_id_->assign(peer_id);
    context_->assign(context);
    // Encoded from the frame's pieces: the joined frame is never made.
    const std::array<wire::ByteView, 3> frame{wire::ByteView(*header), wire::ByteView(packet.control),
                                              wire::ByteView(packet.body)};
    // The three pieces are encoded in order, as one frame, into the kept data string.
    base::encode_base64_into(frame, *data_);
    return &event_;
}

nlohmann::json udp_local_event(const std::vector<Candidate>& candidates) {
    nlohmann::json list = nlohmann::json::array();
    for (const Candidate& candidate : candidates) list.push_back({{"ip", candidate.ip}, {"port", candidate.port}});
    return {{"type", "udpLocal"}, {"candidates", std::move(list)}};
}

nlohmann::json network_changed_event() { return {{"type", "networkChanged"}}; }

}  // namespace vexa::udp
