#pragma once
// Where services send the events meant for the page. The shell hands its implementation to each
// service, so services never reach the window themselves and can be tested alone.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace vexa::base {

class EventSink {
public:
    virtual ~EventSink() = default;
    // `event` is a JSON object whose "type" names the event. Never blocks; callable from any thread.
    virtual void push(const nlohmann::json& event) = 0;
};

// Keeps every event; tests wait for the ones they expect.
class RecordingEventSink final : public EventSink {
public:
    void push(const nlohmann::json& event) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }
    std::vector<nlohmann::json> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<nlohmann::json> of_type(const std::string& type) const {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& e : events_)
            if (e.value("type", "") == type) out.push_back(e);
        return out;
    }
    // Waits until some recorded event satisfies `match`; false on time-out.
    bool wait_for(const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (match(e)) return true;
            return false;
        });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
};

}  // namespace vexa::base
