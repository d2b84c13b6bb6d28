#pragma once
// The bounded queue of messages for a component's writer thread: any number of senders that never
// wait, one receiver that does. Either side's end closes it for both.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace vexa::extensions {

class ComponentQueue {
public:
    explicit ComponentQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the queue is full or closed; the message is then dropped.
    bool try_send(nlohmann::json message);
    // The next message; waits for one. Nothing once the sending side closed.
    std::optional<nlohmann::json> receive();
    // The next message if there is one; never waits.
    std::optional<nlohmann::json> try_receive();
    // The sending side is gone (the component was released): the receiver stops.
    void close_sending();
    // The receiver is gone (the writer ended): every later send is refused.
    void close_receiving();

private:
    std::optional<nlohmann::json> take_front();  // with the lock held

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<nlohmann::json> messages_;
    bool sending_closed_ = false;
    bool receiving_closed_ = false;
};

}  // namespace vexa::extensions
