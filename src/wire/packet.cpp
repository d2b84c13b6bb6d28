/*
 * Copies the control and body views into owned buffers to form a packet, with no checks.
 */
#include "wire/packet.hpp"

namespace vexa::wire {

Packet make_packet(std::uint8_t kind, ByteView control, ByteView body) {
    return Packet{kind, Bytes(control.begin(), control.end()), Bytes(body.begin(), body.end())};
}

}  // namespace vexa::wire
