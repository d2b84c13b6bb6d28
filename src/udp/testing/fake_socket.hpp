/*
 * An in-memory `DatagramSocket` for tests. Sends are recorded as `SentDatagram` with the local
 * address as source, injected datagrams are handed out first in, first out, and a send counter
 * lets a test make sends fail from a chosen number on. An optional outlet sees each accepted send,
 * which lets a simulated link carry datagrams between sockets. All state sits behind one mutex.
 */
#pragma once
// An in-memory socket: records what is sent, hands out what was injected, and can refuse sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "udp/datagram_socket.hpp"

namespace vexa::udp::testing {

struct SentDatagram {
    wire::Bytes bytes;
    SocketAddress source;
    SocketAddress target;
};

class FakeSocket final : public DatagramSocket {
public:
    explicit FakeSocket(SocketAddress local) : local_(local) {}

    bool send_to(wire::ByteView datagram, const SocketAddress& target) override {
        std::function<void(const SentDatagram&)> outlet;
        // The copy is made before taking the lock, and the same copy is both recorded and given to
        // the outlet.
        SentDatagram sent{wire::Bytes(datagram.begin(), datagram.end()), local_, target};
        {
            std::lock_guard lock(mutex_);
            // Refused sends still advance the counter: after `refuse_sends_from(2)`, sends 0 and 1
            // succeed and every later one fails.
            if (sends_ >= refuse_from_) {
                ++sends_;
                return false;
            }
            ++sends_;
            sent_.push_back(sent);
            // The outlet is copied under the lock and called after it is released, since an outlet
            // that injects into this socket would otherwise relock the non-recursive mutex.
            outlet = outlet_;
        }
        if (outlet) outlet(sent);
        return true;
    }

    std::optional<ReceivedDatagram> receive(std::span<std::uint8_t> buffer) override {
        std::lock_guard lock(mutex_);
        if (inbox_.empty()) return std::nullopt;
        auto [bytes, source] = std::move(inbox_.front());
        inbox_.pop_front();
        // A datagram larger than the buffer is truncated, but the full size is reported so the
        // caller can tell.
        std::copy_n(bytes.begin(), std::min(bytes.size(), buffer.size()), buffer.begin());
        return ReceivedDatagram{.size = bytes.size(), .source = source};
    }

    std::optional<SocketAddress> local_address() const override {
        std::lock_guard lock(mutex_);
        // A test can make the local address unknown through `forget_local_address`.
        return local_known_ ? std::optional(local_) : std::nullopt;
    }

    SocketAddress address() const { return local_; }

    // A datagram arrives from `source`.
    void inject(wire::Bytes bytes, const SocketAddress& source) {
        std::lock_guard lock(mutex_);
        inbox_.emplace_back(std::move(bytes), source);
    }

    std::vector<SentDatagram> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<SentDatagram> take_sent() {
        std::lock_guard lock(mutex_);
        // Returns the record and leaves it empty, so each call sees only sends since the previous
        // one.
        return std::exchange(sent_, {});
    }

    // Sends numbered from now on (0 = the next one) fail from number `index`; nothing = accept all.
    void refuse_sends_from(std::optional<std::size_t> index) {
        std::lock_guard lock(mutex_);
        // Resetting the count makes the index relative to the next send.
        sends_ = 0;
        // SIZE_MAX is a limit the counter never reaches, so every send is accepted.
        refuse_from_ = index.value_or(SIZE_MAX);
    }
    void forget_local_address() {
        std::lock_guard lock(mutex_);
        local_known_ = false;
    }
    // Called with every accepted datagram, outside the socket's lock.
    void set_outlet(std::function<void(const SentDatagram&)> outlet) {
        std::lock_guard lock(mutex_);
        outlet_ = std::move(outlet);
    }

private:
    mutable std::mutex mutex_;
    SocketAddress local_;
    bool local_known_ = true;
    std::deque<std::pair<wire::Bytes, SocketAddress>> inbox_;
    std::vector<SentDatagram> sent_;
    std::size_t sends_ = 0;
    std::size_t refuse_from_ = SIZE_MAX;
    std::function<void(const SentDatagram&)> outlet_;
};

}  // namespace vexa::udp::testing
