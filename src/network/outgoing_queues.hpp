#pragma once
// The link's two bounded outgoing queues: senders on any thread, one receiver (the link task).
// Senders never wait: a full or closed queue refuses at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "platform/clock.hpp"
#include "wire/packet.hpp"

namespace vexa::network {

inline constexpr std::size_t RELIABLE_QUEUE_CAPACITY = 64;
inline constexpr std::size_t DROPPABLE_QUEUE_CAPACITY = 8;
inline constexpr std::uint64_t QUEUE_DELAY_PER_PACKET_MS = 20;

struct QueuedPacket {
    wire::Packet packet;
    platform::Instant enqueued_at;
    std::optional<std::chrono::milliseconds> max_age;  // present only for droppable frames
};

// How senders wake the receiver. It belongs to the receiver (and to the receiver's runtime), so a
// queue that outlives the link task holds nothing of a runtime that may be gone.
using WakeSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class OutgoingQueues {
public:
    // The receiver's wake signal (one pending wake-up at most, so a push between a failed take and
    // the wait is not missed), or null when the receiver has gone.
    void attach_receiver(WakeSignal* wake);

    // Queues by the item's max age (droppable when present). False when that queue is full or closed.
    bool try_push(QueuedPacket item);
    // Droppable frames the receiver has not taken yet.
    std::size_t droppable_waiting() const;
    // Refuses every later push; a waiting receiver wakes and sees the end.
    void close();

    struct Taken {
        std::optional<QueuedPacket> item;
        bool closed = false;  // nothing more will come
    };
    // The next frame to send without waiting: reliable first; droppable frames that waited longer
    // than their max age at `now` are discarded on the way.
    Taken take(platform::Instant now);
    // Wakes a waiting receiver without a frame (it takes again and finds what else is due).
    void nudge();
    // Completes once something was pushed or the queues were closed since the last wait (it may
    // also complete with nothing new: callers take again and wait again). Only while attached.
    boost::asio::awaitable<void> wait();

private:
    mutable std::mutex mutex_;
    std::deque<QueuedPacket> reliable_;
    std::deque<QueuedPacket> droppable_;
    bool closed_ = false;
    WakeSignal* wake_ = nullptr;

    void wake_locked();
};

// An item counts as too old only when its wait is strictly longer than its max age; a clock that
// reads earlier than the enqueue instant counts as no wait.
bool outlived(const QueuedPacket& item, platform::Instant now);

}  // namespace vexa::network
