#pragma once
// The real socket: IPv4 UDP bound to 0.0.0.0 with a port the system chooses, non-blocking, closed
// when the object goes.
#include <expected>
#include <memory>
#include <string>

#include "udp/datagram_socket.hpp"

namespace vexa::udp {

// Binds "0.0.0.0:0" and switches the socket to non-blocking mode; the error names the step that failed.
std::expected<std::unique_ptr<DatagramSocket>, std::string> open_udp_socket();

}  // namespace vexa::udp
