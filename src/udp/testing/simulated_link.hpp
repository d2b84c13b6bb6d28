#pragma once
// A seeded in-memory network between fake sockets, run in virtual time: each datagram may be lost,
// duplicated, and delayed by a base delay plus a random spread (so later ones can overtake it).
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "platform/clock.hpp"
#include "udp/testing/fake_socket.hpp"

namespace vexa::udp::testing {

struct LinkConditions {
    double loss = 0;
    double duplicate = 0;
    platform::Duration delay = std::chrono::milliseconds(20);
    platform::Duration spread = std::chrono::milliseconds(0);
};

class SimulatedLink {
public:
    SimulatedLink(const platform::Clock& clock, std::uint64_t seed) : clock_(clock), random_(seed) {}

    void attach(FakeSocket& socket) {
        sockets_.push_back(&socket);
        socket.set_outlet([this](const SentDatagram& sent) { carry(sent); });
    }
    // Conditions of datagrams sent from `from`.
    void set_conditions(const SocketAddress& from, LinkConditions conditions) { conditions_[key(from)] = conditions; }
    // While on, every datagram is lost, those already on their way included.
    void set_black_hole(bool on) {
        black_hole_ = on;
        if (on) in_flight_.clear();
    }

    // Hands every datagram whose time has come to its target socket.
    void deliver_due() {
        const auto now = clock_.now();
        while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
            const SentDatagram sent = std::move(in_flight_.begin()->second);
            in_flight_.erase(in_flight_.begin());
            for (FakeSocket* socket : sockets_) {
                if (socket->address() == sent.target) socket->inject(sent.bytes, sent.source);
            }
        }
    }

    std::uint64_t carried() const { return carried_; }

private:
    static std::uint64_t key(const SocketAddress& address) {
        return (std::uint64_t{address.ip.bytes[0]} << 40 | std::uint64_t{address.ip.bytes[1]} << 32 |
                std::uint64_t{address.ip.bytes[2]} << 24 | std::uint64_t{address.ip.bytes[3]} << 16) |
               address.port;
    }

    void carry(const SentDatagram& sent) {
        ++carried_;
        if (black_hole_) return;
        const LinkConditions conditions = conditions_[key(sent.source)];
        std::uniform_real_distribution<double> unit(0, 1);
        if (unit(random_) < conditions.loss) return;
        const int copies = unit(random_) < conditions.duplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            const auto spread = conditions.spread.count() > 0
                                    ? platform::Duration(std::uniform_int_distribution<platform::Duration::rep>(
                                          0, conditions.spread.count())(random_))
                                    : platform::Duration::zero();
            in_flight_.emplace(clock_.now() + conditions.delay + spread, sent);
        }
    }

    const platform::Clock& clock_;
    std::mt19937_64 random_;
    std::vector<FakeSocket*> sockets_;
    std::map<std::uint64_t, LinkConditions> conditions_;
    std::multimap<platform::Instant, SentDatagram> in_flight_;
    bool black_hole_ = false;
    std::uint64_t carried_ = 0;
};

}  // namespace vexa::udp::testing
