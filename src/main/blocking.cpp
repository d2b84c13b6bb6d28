/*
 * Runs a piece of JSON-returning work on a thread pool, or in place, and turns any exception into
 * an empty outcome.
 */
#include "main/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexa::main {

namespace {

using Outcome = std::optional<std::expected<nlohmann::json, std::string>>;

// Wraps the work in a coroutine so that co_spawn can run it on a thread of the pool.
boost::asio::awaitable<Outcome> run_here(BlockingWork work) { co_return Outcome(work()); }

}  // namespace

boost::asio::awaitable<Outcome> run_blocking(boost::asio::thread_pool* pool, BlockingWork work) {
    Outcome outcome;
    try {
        // Without a pool the work runs on the thread of the awaiting coroutine.
        if (pool == nullptr) {
            outcome = work();
        } else {
            auto task = run_here(std::move(work));
            // With use_awaitable, an exception thrown by the work is rethrown here and caught
            // below.
            outcome = co_await boost::asio::co_spawn(pool->get_executor(), std::move(task), boost::asio::use_awaitable);
        }
    } catch (...) {
        // Any exception gives an empty outcome, which run_method answers with the step's abnormal
        // text.
        outcome.reset();
    }
    co_return outcome;
}

}  // namespace vexa::main
