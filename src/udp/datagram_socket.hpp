#pragma once
// The process's one UDP socket, as the direct path uses it. Sends and receives never wait: the real
// socket is non-blocking. Sending may happen from several threads at once; only the UDP thread receives.
#include <cstddef>
#include <optional>
#include <span>

#include "udp/socket_address.hpp"
#include "wire/bytes.hpp"

namespace vexa::udp {

struct ReceivedDatagram {
    // The datagram's full length, which may exceed the buffer it was received into.
    std::size_t size = 0;
    SocketAddress source;
};

class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;
    // True when the whole datagram was handed to the system.
    virtual bool send_to(wire::ByteView datagram, const SocketAddress& target) = 0;
    // The next waiting datagram, or nothing when none waits or the receive failed.
    virtual std::optional<ReceivedDatagram> receive(std::span<std::uint8_t> buffer) = 0;
    virtual std::optional<SocketAddress> local_address() const = 0;
};

}  // namespace vexa::udp
