#pragma once
// Running work that may wait on the blocking pool, so the runtime's workers stay free.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>

namespace vexa::main {

// The work's result, or nothing when the task did not complete (it threw or was cancelled).
// Without a pool the work runs in place.
template <class Work>
boost::asio::awaitable<std::optional<std::invoke_result_t<Work>>> run_blocking(boost::asio::thread_pool* pool,
                                                                                Work work) {
    using Result = std::invoke_result_t<Work>;
    try {
        if (pool == nullptr) co_return std::optional<Result>(work());
        co_return co_await boost::asio::co_spawn(
            pool->get_executor(),
            [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Result>> {
                co_return std::optional<Result>(work());
            },
            boost::asio::use_awaitable);
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace vexa::main
