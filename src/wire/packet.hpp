#pragma once
// The one message record of the server link, the peer path, the bridge and native components.
#include <cstdint>
#include <string_view>

#include "wire/bytes.hpp"

namespace vexa::wire {

// Kind numbers of the room protocol. The codec accepts every non-zero kind.
enum FrameKind : std::uint8_t {
    KIND_HELLO = 1,
    KIND_SERVER_HELLO = 2,
    KIND_IDENTITY = 3,
    KIND_IDENTITY_REPLY = 4,
    KIND_REQUEST = 16,
    KIND_RESPONSE = 18,
    KIND_PING = 32,
    KIND_PONG = 33,
    KIND_PEER = 64,
};

// Building a packet checks nothing: the limits and the non-zero kind are enforced when a header is
// written or read.
struct Packet {
    std::uint8_t kind = 0;
    Bytes control;
    Bytes body;

    bool operator==(const Packet&) const = default;
};

Packet make_packet(std::uint8_t kind, ByteView control, ByteView body);

inline Packet make_packet(std::uint8_t kind, std::string_view control, ByteView body) {
    return make_packet(kind, bytes_of(control), body);
}

}  // namespace vexa::wire
