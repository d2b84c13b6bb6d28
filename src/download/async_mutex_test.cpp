/*
 * Checks on a single io_context thread that waiters queue in arrival order and take over the lock
 * one by one. It also checks that other work runs while they wait, and that a guard releases the
 * lock when it is destroyed.
 */
#include "download/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

namespace vexa::download {
namespace {

namespace asio = boost::asio;

// A task that takes the lock, notes it, and holds it until its `release` is called.
struct Holder {
    std::function<void()> release;
};

asio::awaitable<void> take(AsyncMutex& mutex, std::string name, std::vector<std::string>& log, Holder& holder) {
    auto guard = co_await mutex.lock();
    log.push_back(name + " holds");
    // Parked until released: a handler the test calls from outside.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&holder](auto handler) {
            // Shared so the release callback, a copyable std::function, can own the move-only
            // handler.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            holder.release = [shared] {
                auto executor = asio::get_associated_executor(*shared);
                asio::post(executor, std::move(*shared));
            };
        },
        asio::use_awaitable);
    log.push_back(name + " releases");
}

TEST(AsyncMutex, WaitersTakeTheLockInTurnWithoutHoldingTheThread) {
    asio::io_context io;  // one thread for everything: a blocked waiter would stop the test
    AsyncMutex mutex;
    std::vector<std::string> log;
    Holder first, second, third;
    asio::co_spawn(io, take(mutex, "first", log, first), asio::detached);
    asio::co_spawn(io, take(mutex, "second", log, second), asio::detached);
    asio::co_spawn(io, take(mutex, "third", log, third), asio::detached);
    // poll runs only ready work: first takes the lock, and the other two park.
    io.poll();
    EXPECT_EQ(log, std::vector<std::string>{"first holds"});
    // Second and third wait in waiters_ without blocking the thread.
    EXPECT_EQ(mutex.waiting(), 2u);

    // Other work on the same single thread still runs while two callers wait.
    bool other_ran = false;
    asio::post(io, [&] { other_ran = true; });
    io.poll();
    EXPECT_TRUE(other_ran);

    // Resumes first, whose guard is destroyed at the end of take, which passes the lock to second.
    first.release();
    io.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"first holds", "first releases", "second holds"}));
    second.release();
    io.poll();
    // Third took the lock when second released it during the previous poll.
    third.release();
    io.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"first holds", "first releases", "second holds", "second releases",
                                             "third holds", "third releases"}));
    EXPECT_FALSE(mutex.held());
    EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(AsyncMutex, AFreeLockIsTakenAtOnceAndReleasedByItsGuard) {
    asio::io_context io;
    AsyncMutex mutex;
    int rounds = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                // The guard from the previous round was destroyed at the end of its iteration, so
                // each lock finds the mutex free.
                auto guard = co_await mutex.lock();
                EXPECT_TRUE(mutex.held());
                ++rounds;
            }
        },
        asio::detached);
    // run returns when no work is left, which here means the coroutine has ended.
    io.run();
    EXPECT_EQ(rounds, 3);
    EXPECT_FALSE(mutex.held());
}

}  // namespace
}  // namespace vexa::download
