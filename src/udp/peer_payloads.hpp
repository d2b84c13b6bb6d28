#pragma once
// What peers say to each other inside the seal. Every payload is a kind-64 frame; the control key
// "transport" marks the path's own ones, and a frame without it is the application's.
//   ping   "transport:ping\n", 8 bytes: nanoseconds since the sender's epoch, big-endian
//   pong   "transport:pong\n", the ping's 8 bytes unchanged
//   chunk  "transport:chunk\nmessage:{id}\npart:{i}\ncount:{n}\n", up to 900 bytes of a plain frame
#include <cstdint>
#include <optional>
#include <string_view>

#include "wire/control.hpp"
#include "wire/packet.hpp"

namespace vexa::udp {

inline constexpr std::string_view TRANSPORT_KEY = "transport";
inline constexpr std::string_view TRANSPORT_PING = "ping";
inline constexpr std::string_view TRANSPORT_PONG = "pong";
inline constexpr std::string_view TRANSPORT_CHUNK = "chunk";
inline constexpr std::size_t PROBE_NONCE_LEN = 8;

wire::Packet make_ping(std::uint64_t nonce);
wire::Packet make_pong(wire::ByteView nonce);
wire::Packet make_chunk(std::string_view message_id, std::size_t part, std::size_t count, wire::ByteView slice);

using wire::parse_decimal_u64;

}  // namespace vexa::udp
