/*
 * Builds the path's own kind-64 payloads: pings carrying an 8-byte nonce, pongs echoing a nonce,
 * and chunks whose control text names the message, the part index and the part count.
 */
#include "udp/peer_payloads.hpp"

#include <array>
#include <string>

namespace vexa::udp {

wire::Packet make_ping(std::uint64_t nonce) {
    std::array<std::uint8_t, PROBE_NONCE_LEN> body{};
    wire::put_u64(body.data(), nonce);
    return wire::make_packet(wire::KIND_PEER, "transport:ping\n", body);
}

wire::Packet make_pong(wire::ByteView nonce) { return wire::make_packet(wire::KIND_PEER, "transport:pong\n", nonce); }

wire::Packet make_chunk(std::string_view message_id, std::size_t part, std::size_t count, wire::ByteView slice) {
    std::string control = "transport:chunk\nmessage:";
    control += message_id;
    // Part and count are written as decimal text; for example, part 2 of 5 gives
    // "part:2\ncount:5\n".
    control += "\npart:" + std::to_string(part) + "\ncount:" + std::to_string(count) + "\n";
    return wire::make_packet(wire::KIND_PEER, control, slice);
}

}  // namespace vexa::udp
