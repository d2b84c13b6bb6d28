#include "udp/send_path.hpp"

#include <array>

#include "udp/error_text.hpp"
#include "udp/limits.hpp"
#include "udp/peer_payloads.hpp"
#include "wire/error_text.hpp"
#include "wire/frame.hpp"
#include "wire/hex_id.hpp"
#include "wire/sealed_frame.hpp"

namespace vexa::udp {

namespace {

bool can_send_to(const Peer& peer, Instant now) {
    return peer.path && peer.ready && peer.last_pong && platform::age_of(*peer.last_pong, now) < READY_WINDOW;
}

// Charges `size` bytes to the peer's current window, starting a new window when more than 1 s has
// passed. False, with nothing charged, when the window cannot take them.
bool charge_budget(Peer& peer, std::uint64_t size, Instant now) {
    if (platform::age_of(peer.budget_start, now) > BUDGET_WINDOW) {
        peer.budget_start = now;
        peer.budget_bytes = 0;
    }
    if (peer.budget_bytes + size > PEER_BYTE_BUDGET) return false;
    peer.budget_bytes += size;
    return true;
}

bool send_chunks(UdpEndpoint& endpoint, Peer& peer, wire::ByteView frame) {
    const std::string message_id = wire::random_hex_id(endpoint.random());
    const std::size_t count = (frame.size() + CHUNK_SIZE - 1) / CHUNK_SIZE;
    for (std::size_t part = 0; part < count; ++part) {
        const auto slice = frame.subspan(part * CHUNK_SIZE, std::min(CHUNK_SIZE, frame.size() - part * CHUNK_SIZE));
        if (!send_datagram(endpoint, peer.cipher.send, make_chunk(message_id, part, count, slice), *peer.path)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::expected<void, std::string> send_datagram(UdpEndpoint& endpoint, wire::CipherDirection& send,
                                               const wire::Packet& packet, const SocketAddress& target) {
    // Every datagram is sealed on the stack; only one too large for a datagram takes the heap,
    // sealed all the same so that it uses up its counter value like any other.
    std::array<std::uint8_t, MAX_DATAGRAM> room;
    if (wire::HEADER_LEN + packet.control.size() + packet.body.size() + wire::SEAL_OVERHEAD > room.size()) {
        auto sealed = wire::encode_sealed_frame(send, packet);
        if (!sealed) return std::unexpected(std::move(sealed.error()));
        return wire::fail(error_text::udp_too_large);
    }
    auto sealed = wire::encode_sealed_frame_into(send, packet, room);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (!endpoint.socket().send_to(std::span(room).first(*sealed), target)) return wire::fail(error_text::udp_send_failed);
    return {};
}

bool send_peer(UdpEndpoint& endpoint, std::string_view peer_id, const wire::Packet& packet) {
    auto table = endpoint.try_lock_table();
    if (!table) return false;
    Peer* peer = (*table)->find(peer_id);
    if (peer == nullptr) return false;
    const Instant now = endpoint.clock().now();
    if (!can_send_to(*peer, now)) return false;
    // The header check stands for the encoding; a frame that fits one datagram is sealed from the
    // packet itself, so only a chunked one is encoded.
    if (!wire::write_frame_header(packet, false)) return false;
    const std::size_t size = wire::HEADER_LEN + packet.control.size() + packet.body.size();
    if (packet.kind != wire::KIND_PEER || size > MAX_DIRECT_FRAME) return false;
    if (!charge_budget(*peer, size, now)) return false;
    if (size <= SINGLE_DATAGRAM_LIMIT) return send_datagram(endpoint, peer->cipher.send, packet, *peer->path).has_value();
    const auto frame = wire::encode_frame(packet);
    return frame && send_chunks(endpoint, *peer, *frame);
}

void send_probe(UdpEndpoint& endpoint, Peer& peer, const SocketAddress& target) {
    const auto since_epoch = platform::age_of(endpoint.epoch(), endpoint.clock().now());
    const auto nonce = static_cast<std::uint64_t>(std::chrono::nanoseconds(since_epoch).count());
    if (!send_datagram(endpoint, peer.cipher.send, make_ping(nonce), target)) return;
    peer.probes.push_back(Probe{
        .sent = endpoint.clock().now(),
        .target = target,
        .nonce = nonce,
        .counted = peer.ready && peer.path == target,
    });
    while (peer.probes.size() > PROBE_RING) peer.probes.pop_front();
}

}  // namespace vexa::udp
