#pragma once
// An endpoint on a real socket, as setup opens it, and the address at which other members on this
// machine reach it (127.0.0.1 and the socket's port).
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "platform/random.hpp"
#include "udp/posix_udp_socket.hpp"
#include "udp/udp_endpoint.hpp"

namespace vexa::udp::testing {

struct LoopbackEndpoint {
    std::shared_ptr<UdpEndpoint> endpoint;
    SocketAddress address;
};

inline std::expected<LoopbackEndpoint, std::string> open_loopback_endpoint(const platform::Clock& clock,
                                                                           base::EventSink& events,
                                                                           InterfaceAddressSource& interfaces) {
    auto socket = open_udp_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto endpoint = std::make_shared<UdpEndpoint>(UdpServices{.socket = std::move(*socket),
                                                              .clock = clock,
                                                              .random = platform::system_random(),
                                                              .events = events,
                                                              .interfaces = interfaces,
                                                              .resolver = system_name_resolver(),
                                                              .component = {}});
    const auto local = endpoint->socket().local_address();
    if (!local) return std::unexpected(std::string("no local address"));
    return LoopbackEndpoint{std::move(endpoint), SocketAddress{.ip = IpAddress::v4(127, 0, 0, 1), .port = local->port}};
}

// Sending to a peer gives up while the UDP thread holds the peer table for a moment; a caller may
// try again. True once `send` succeeded, false when it never did within `patience`.
template <class Send>
bool send_soon(Send send, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!send()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vexa::udp::testing
