/*
 * Implements AsyncMutex by making lock() an asynchronous operation. Its completion handler either
 * runs at once, when the lock is free, or is queued. unlock() hands the lock to the oldest queued
 * handler and leaves held_ set.
 */
#include "download/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace vexa::download {

namespace asio = boost::asio;

namespace {

// A parked caller, resumed on its own executor and never inside the releasing call.
template <class Handler>
std::function<void()> resumer(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    // Kept behind a shared_ptr so the lambda can be copied into std::function even when the
    // handler is move-only.
    auto held = std::make_shared<Handler>(std::move(handler));
    return [executor, held] { asio::post(executor, [held] { std::move (*held)(); }); };
}

}  // namespace

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
            auto resume = resumer(std::move(handler));
            {
                std::lock_guard lock(mutex_);
                if (held_) {
                    waiters_.push_back(std::move(resume));
                    return;
                }
                held_ = true;
            }
            // Called after mutex_ is released, and it only posts, so the coroutine resumes later
            // on its executor.
            resume();
        },
        asio::use_awaitable);
    co_return Guard(*this);
}

void AsyncMutex::unlock() {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        // The lock passes straight to the first waiter: nobody can slip in between.
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    // Run outside mutex_; held_ stays true for the new holder.
    next();
}

bool AsyncMutex::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace vexa::download
