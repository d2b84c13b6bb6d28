#pragma once
// A lock with one holder for coroutines: a caller that finds it held is parked, not blocked, and
// resumes on its own executor when the lock passes to it. Waiters get the lock in arrival order.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace vexa::download {

class AsyncMutex {
public:
    // Releases the lock when it goes.
    class Guard {
    public:
        explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_) mutex_->unlock();
        }

    private:
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits, without holding a thread, until this caller holds the lock.
    boost::asio::awaitable<Guard> lock();
    // Whether the lock is held right now (for tests and diagnostics only).
    bool held() const;
    // Callers parked in lock() (for tests).
    std::size_t waiting() const;

private:
    void unlock();

    mutable std::mutex mutex_;
    bool held_ = false;
    // Each resumes one parked caller on its own executor.
    std::deque<std::function<void()>> waiters_;
};

}  // namespace vexa::download
