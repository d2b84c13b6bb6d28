/*
 * Builds the endpoint from its services and gives out the peer table only with its mutex held,
 * either by waiting or by trying once. Closing marks the endpoint closed, then drops every peer.
 */
#include "udp/udp_endpoint.hpp"

namespace vexa::udp {

// `epoch_` is declared after `services_`, so the clock it reads is already moved in.
UdpEndpoint::UdpEndpoint(UdpServices services) : services_(std::move(services)), epoch_(services_.clock.now()) {}

LockedTable UdpEndpoint::lock_table() { return LockedTable(std::unique_lock(table_mutex_), table_); }

std::optional<LockedTable> UdpEndpoint::try_lock_table() {
    std::unique_lock lock(table_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return LockedTable(std::move(lock), table_);
}

void UdpEndpoint::close() {
    // Release pairs with the acquire in `closed()`, so a loop that sees the flag also sees writes
    // made before it.
    closed_.store(true, std::memory_order_release);
    close_peers(*this);
}

std::expected<void, std::string> open_peer(UdpEndpoint& endpoint, const Config& config) {
    const Instant now = endpoint.clock().now();
    // The time is read before the lock is taken, so waiting for the lock does not delay the
    // reading.
    return endpoint.lock_table()->open(config, now);
}

void close_peers(UdpEndpoint& endpoint) { endpoint.lock_table()->close_all(); }

}  // namespace vexa::udp
