#pragma once
// One endpoint over fakes: an in-memory socket, a virtual clock (possibly shared with other rigs),
// scripted randomness, a recording event sink with the virtual time of each event, a settable
// interface listing and name resolver, and component hooks that record what they were given.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "base/event_sink.hpp"
#include "platform/random.hpp"
#include "udp/peer_config.hpp"
#include "udp/testing/fake_interfaces.hpp"
#include "udp/testing/fake_socket.hpp"
#include "udp/udp_endpoint.hpp"
#include "udp/udp_loop.hpp"
#include "base/base64.hpp"

namespace vexa::udp {

// Readable addresses in test messages.
inline void PrintTo(const SocketAddress& address, std::ostream* out) { *out << address_text(address); }

}  // namespace vexa::udp

namespace vexa::udp::testing {

struct TimedEvent {
    Instant at;
    nlohmann::json event;
};

class TimedEventSink final : public base::EventSink {
public:
    explicit TimedEventSink(const platform::Clock& clock) : clock_(clock) {}
    void push(const nlohmann::json& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back({clock_.now(), event});
    }
    std::vector<TimedEvent> of_type(const std::string& type) const {
        std::lock_guard lock(mutex_);
        std::vector<TimedEvent> out;
        for (const auto& e : events_)
            if (e.event.value("type", "") == type) out.push_back(e);
        return out;
    }
    std::vector<TimedEvent> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    const platform::Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<TimedEvent> events_;
};

class EndpointRig {
public:
    EndpointRig(platform::FakeClock& clock, SocketAddress address)
        : clock_(clock), events_(clock), interfaces_(std::vector<IpAddress>{address.ip}) {
        auto socket = std::make_unique<FakeSocket>(address);
        socket_ = socket.get();
        ComponentHooks hooks{
            .route_to_component =
                [this](const wire::Packet& packet, std::string_view peer_id) {
                    std::lock_guard lock(mutex_);
                    routed_.push_back({packet, std::string(peer_id)});
                    return component_takes_frames_;
                },
            .network_changed =
                [this] {
                    std::lock_guard lock(mutex_);
                    ++network_notices_;
                },
        };
        endpoint_ = std::make_shared<UdpEndpoint>(UdpServices{
            .socket = std::move(socket),
            .clock = clock_,
            .random = random_,
            .events = events_,
            .interfaces = interfaces_,
            .resolver = resolver_,
            .component = std::move(hooks),
        });
    }

    UdpEndpoint& endpoint() { return *endpoint_; }
    const std::shared_ptr<UdpEndpoint>& shared() { return endpoint_; }
    FakeSocket& socket() { return *socket_; }
    SocketAddress address() const { return socket_->address(); }
    TimedEventSink& events() { return events_; }
    FakeInterfaceAddresses& interfaces() { return interfaces_; }
    FakeNameResolver& resolver() { return resolver_; }
    base::ScriptedRandom& random() { return random_; }
    platform::FakeClock& clock() { return clock_; }

    // The receive loop's state, made on first use as the thread would make it when it starts.
    UdpLoop& loop() {
        if (!loop_) loop_.emplace(*endpoint_);
        return *loop_;
    }

    void component_takes_frames(bool takes) {
        std::lock_guard lock(mutex_);
        component_takes_frames_ = takes;
    }
    std::vector<std::pair<wire::Packet, std::string>> routed() const {
        std::lock_guard lock(mutex_);
        return routed_;
    }
    int network_notices() const {
        std::lock_guard lock(mutex_);
        return network_notices_;
    }

    // The frames the page received from peers, decoded from their base64.
    std::vector<wire::Bytes> page_frames() const {
        std::vector<wire::Bytes> frames;
        for (const auto& e : events_.of_type("peerPacket")) {
            frames.push_back(base::decode_base64(e.event.at("data").get<std::string>()).value());
        }
        return frames;
    }

private:
    platform::FakeClock& clock_;
    base::ScriptedRandom random_;
    TimedEventSink events_;
    FakeInterfaceAddresses interfaces_;
    FakeNameResolver resolver_;
    FakeSocket* socket_ = nullptr;
    mutable std::mutex mutex_;
    bool component_takes_frames_ = false;
    std::vector<std::pair<wire::Packet, std::string>> routed_;
    int network_notices_ = 0;
    std::shared_ptr<UdpEndpoint> endpoint_;
    std::optional<UdpLoop> loop_;
};

// Two members' configurations for one pair: the same master and context, opposite roles, each
// naming the other's address as its candidate.
struct PeerPair {
    Config a;  // what A opens: B as its peer
    Config b;  // what B opens: A as its peer
};

inline PeerPair peer_pair(const SocketAddress& a, const SocketAddress& b, char variant = '0') {
    const std::string a_id = std::string(31, 'a') + variant;
    const std::string b_id = std::string(31, 'b') + variant;
    const std::string context = std::string(31, 'c') + variant;
    const std::string master = base::encode_base64(wire::Bytes(32, static_cast<std::uint8_t>(variant)));
    auto candidate = [](const SocketAddress& at) { return Candidate{address_text(at.ip), at.port}; };
    return PeerPair{
        .a = Config{.peer_id = b_id, .context = context, .master = master, .initiator = true, .candidates = {candidate(b)}},
        .b = Config{.peer_id = a_id, .context = context, .master = master, .initiator = false, .candidates = {candidate(a)}},
    };
}

inline SocketAddress v4_address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SocketAddress{.ip = IpAddress::v4(a, b, c, d), .port = port};
}

}  // namespace vexa::udp::testing
