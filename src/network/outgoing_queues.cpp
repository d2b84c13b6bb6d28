/*
 * Keeps the two bounded outgoing queues behind one mutex. try_push files an item by whether it has
 * a max age. take drains reliable items first and discards outlived droppable ones. try_push,
 * close and nudge each poke the receiver's attached WakeSignal, so a coroutine parked in wait
 * resumes and takes again.
 */
#include "network/outgoing_queues.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexa::network {

void OutgoingQueues::attach_receiver(WakeSignal* wake) {
    std::lock_guard lock(mutex_);
    wake_ = wake;
}

// The wake-up is posted, never run here, so holding the lock is safe.
void OutgoingQueues::wake_locked() {
    if (wake_) wake_->try_send(boost::system::error_code{});
}

bool outlived(const QueuedPacket& item, platform::Instant now) {
    return item.max_age && platform::age_of(item.enqueued_at, now) > *item.max_age;
}

bool OutgoingQueues::try_push(QueuedPacket item) {
    std::lock_guard lock(mutex_);
    auto& queue = item.max_age ? droppable_ : reliable_;
    const std::size_t capacity = item.max_age ? DROPPABLE_QUEUE_CAPACITY : RELIABLE_QUEUE_CAPACITY;
    if (closed_ || queue.size() >= capacity) return false;
    queue.push_back(std::move(item));
    wake_locked();
    return true;
}

std::size_t OutgoingQueues::droppable_waiting() const {
    std::lock_guard lock(mutex_);
    return droppable_.size();
}

void OutgoingQueues::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_locked();
}

OutgoingQueues::Taken OutgoingQueues::take(platform::Instant now) {
    std::lock_guard lock(mutex_);
    if (!reliable_.empty()) {
        Taken taken{std::move(reliable_.front())};
        reliable_.pop_front();
        return taken;
    }
    // Closing ends delivery only once the reliable items are drained: this returns before the
    // droppable loop, so droppable items still waiting at close are never handed out.
    if (closed_) return {std::nullopt, true};
    while (!droppable_.empty()) {
        QueuedPacket item = std::move(droppable_.front());
        droppable_.pop_front();
        if (!outlived(item, now)) return {std::move(item)};
    }
    return {};
}

void OutgoingQueues::nudge() {
    std::lock_guard lock(mutex_);
    wake_locked();
}

boost::asio::awaitable<void> OutgoingQueues::wait() {
    WakeSignal* wake = nullptr;
    {
        std::lock_guard lock(mutex_);
        wake = wake_;
    }
    // The pointer is copied under the lock but awaited outside it, so a push from another thread
    // can take the mutex while the receiver sleeps. as_tuple turns any error of the receive into a
    // plain completion instead of an exception.
    if (wake) co_await wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace vexa::network
