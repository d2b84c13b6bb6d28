#pragma once
// Running work that may wait on the blocking pool, so the runtime's workers stay free.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vexa::main {

using BlockingWork = std::function<std::expected<nlohmann::json, std::string>()>;

// The work's result, or nothing when the task did not complete (it threw or was cancelled).
// Without a pool the work runs in place.
boost::asio::awaitable<std::optional<std::expected<nlohmann::json, std::string>>> run_blocking(
    boost::asio::thread_pool* pool, BlockingWork work);

}  // namespace vexa::main
