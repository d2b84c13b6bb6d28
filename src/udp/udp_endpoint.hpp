#pragma once
// The process's one UDP endpoint: its socket, its peer table behind the table lock, and the
// services it was given. Setup builds it (open_udp_socket, then UdpEndpoint), starts the thread
// "vexa-udp" on it (start_udp_thread) and keeps it in the UDP slot; the exit clean-up calls close().
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "base/event_sink.hpp"
#include "platform/random.hpp"
#include "udp/datagram_socket.hpp"
#include "udp/interface_addresses.hpp"
#include "udp/name_resolver.hpp"
#include "udp/peer_config.hpp"
#include "udp/peer_table.hpp"
#include "wire/packet.hpp"

namespace vexa::udp {

// How the endpoint reaches a running native component. Both are empty while the program has no
// components; the shell fills them over its component slot.
struct ComponentHooks {
    // Offers a frame that came directly from `peer_id`; true when the component took it (the page
    // then does not see it).
    std::function<bool(const wire::Packet& packet, std::string_view peer_id)> route_to_component;
    // Tells a running component that every peer was closed after a network change.
    std::function<void()> network_changed;
};

struct UdpServices {
    std::unique_ptr<DatagramSocket> socket;
    const platform::Clock& clock;
    base::RandomSource& random;
    // Page events. The shell's sink drops them once the application is gone.
    base::EventSink& events;
    InterfaceAddressSource& interfaces;
    NameResolver& resolver;
    ComponentHooks component;
};

// The peer table with its lock. `lock` waits; `try_lock` gives nothing when another thread holds it.
class LockedTable {
public:
    LockedTable(std::unique_lock<std::mutex> lock, PeerTable& table) : lock_(std::move(lock)), table_(&table) {}
    PeerTable* operator->() const { return table_; }
    PeerTable& operator*() const { return *table_; }

private:
    std::unique_lock<std::mutex> lock_;
    PeerTable* table_;
};

class UdpEndpoint {
public:
    // `epoch` is read from the clock now.
    explicit UdpEndpoint(UdpServices services);
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    Instant epoch() const { return epoch_; }
    DatagramSocket& socket() const { return *services_.socket; }
    const platform::Clock& clock() const { return services_.clock; }
    base::RandomSource& random() const { return services_.random; }
    base::EventSink& events() const { return services_.events; }
    InterfaceAddressSource& interfaces() const { return services_.interfaces; }
    NameResolver& resolver() const { return services_.resolver; }
    const ComponentHooks& component() const { return services_.component; }

    LockedTable lock_table();
    std::optional<LockedTable> try_lock_table();

    bool closed() const { return closed_.load(std::memory_order_acquire); }
    // The exit clean-up: marks the endpoint closed (its thread ends at its next round) and drops
    // every peer.
    void close();

private:
    UdpServices services_;
    Instant epoch_;
    std::mutex table_mutex_;
    PeerTable table_;
    std::atomic<bool> closed_{false};
};

// Opens or replaces a peer under the table lock (PeerTable::open gives the checks and texts).
std::expected<void, std::string> open_peer(UdpEndpoint& endpoint, const Config& config);

// Drops every peer under the table lock. Nothing is sent to them.
void close_peers(UdpEndpoint& endpoint);

}  // namespace vexa::udp
