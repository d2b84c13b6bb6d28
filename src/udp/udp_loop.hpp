#pragma once
// The UDP thread "vexa-udp": rounds of draining the socket, then the peer tick (every 600 ms) and
// the interface check (every 3 s), then 5 ms of sleep, until the endpoint is closed. One round is
// callable on its own so that tests and the simulation drive it in virtual time.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "udp/datagram_handler.hpp"
#include "udp/limits.hpp"
#include "udp/peer_events.hpp"
#include "udp/udp_endpoint.hpp"

namespace vexa::udp {

class UdpLoop {
public:
    // Reads the clock and the interface list: the references for the first tick and check.
    explicit UdpLoop(UdpEndpoint& endpoint);

    // One round without its sleep.
    void run_round();
    // Every waiting datagram, each handled and delivered.
    void receive_phase();

private:
    void tick_if_due(Instant now);
    void check_interfaces_if_due(Instant now);

    UdpEndpoint& endpoint_;
    // One byte more than the largest datagram, so that a longer one shows as longer.
    std::array<std::uint8_t, MAX_DATAGRAM + 1> buffer_{};
    // Kept from datagram to datagram, so that their buffers are reused.
    PeerDelivery delivery_;
    PeerPacketEvent packet_event_;
    Instant last_tick_;
    Instant last_forced_report_;
    Instant last_interface_check_;
    std::vector<std::string> interfaces_;
};

// Closes every peer after the local addresses changed, tells a running component, then the page.
void handle_network_change(UdpEndpoint& endpoint);

// The thread's body: rounds with 5 ms sleeps until the endpoint is closed.
void run_udp_loop(UdpEndpoint& endpoint);

// Lets the owner of a detached UDP thread learn that it has ended and let go of its endpoint.
class UdpThreadHandle {
public:
    struct Signal {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopped = false;
    };
    explicit UdpThreadHandle(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
    bool wait_until_stopped(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<Signal> signal_;
};

// Starts the detached thread "vexa-udp" with its own reference to the endpoint; the error is the
// system's when the thread cannot start.
std::expected<UdpThreadHandle, std::string> start_udp_thread(std::shared_ptr<UdpEndpoint> endpoint);

}  // namespace vexa::udp
