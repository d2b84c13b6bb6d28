#pragma once
// A step with a time limit: the step's result, or nothing when the limit passed first (the step is
// then cancelled). A step that completes is taken even if its deadline has just passed.
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexa::base {

template <typename T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, boost::asio::awaitable<T> step) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto first = co_await (std::move(step) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return std::nullopt;
}

}  // namespace vexa::base
