#include "extensions/component_queue.hpp"

namespace vexa::extensions {

bool ComponentQueue::try_send(nlohmann::json message) {
    {
        std::lock_guard lock(mutex_);
        if (receiving_closed_ || sending_closed_ || messages_.size() >= capacity_) return false;
        messages_.push_back(std::move(message));
    }
    ready_.notify_one();
    return true;
}

std::optional<nlohmann::json> ComponentQueue::receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !messages_.empty() || sending_closed_; });
    return take_front();
}

std::optional<nlohmann::json> ComponentQueue::try_receive() {
    std::lock_guard lock(mutex_);
    return take_front();
}

std::optional<nlohmann::json> ComponentQueue::take_front() {
    if (messages_.empty()) return std::nullopt;
    auto message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

void ComponentQueue::close_sending() {
    {
        std::lock_guard lock(mutex_);
        sending_closed_ = true;
    }
    ready_.notify_all();
}

void ComponentQueue::close_receiving() {
    std::lock_guard lock(mutex_);
    receiving_closed_ = true;
    messages_.clear();
}

}  // namespace vexa::extensions
