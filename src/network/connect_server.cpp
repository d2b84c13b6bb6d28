/*
 * Turns a host and port into a connected no-delay TCP socket in two timed phases. resolve_server
 * uses an IP literal directly or else runs the blocking resolver on the blocking pool, getting its
 * answer through a one-slot channel reached via a shared hand-over. connect_first then tries the
 * addresses in order on one socket. Each failure becomes a user text, and connect_link pushes the
 * connecting status first.
 */
#include "network/connect_server.hpp"

#include <netdb.h>

#include <cstring>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "network/connect_error.hpp"
#include "network/link_task.hpp"
#include "network/link_texts.hpp"
#include "base/within.hpp"
#include "wire/error_text.hpp"

namespace vexa::network {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using ResolveChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ResolveAnswer)>;

// Shared by the waiting frame and the pool job, so the job may outlive the frame; the mutex makes
// the job's null check and send one step against the frame clearing the pointer.
struct ResolveHandover {
    explicit ResolveHandover(ResolveChannel* channel) : waiting(channel) {}
    std::mutex mutex;
    ResolveChannel* waiting;  // null once the link stopped waiting
};

class AbandonOnExit {
public:
    explicit AbandonOnExit(std::shared_ptr<ResolveHandover> handover) : handover_(std::move(handover)) {}
    AbandonOnExit(const AbandonOnExit&) = delete;
    AbandonOnExit& operator=(const AbandonOnExit&) = delete;
    // Runs on every exit of resolve_server, including a timeout or cancellation, before the
    // channel is destroyed; from then on the pool job sends nothing.
    ~AbandonOnExit() {
        std::lock_guard lock(handover_->mutex);
        handover_->waiting = nullptr;
    }

private:
    std::shared_ptr<ResolveHandover> handover_;
};

asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> resolve_server(const LinkServices& services,
                                                                                       const std::string& host,
                                                                                       std::uint16_t port) {
    boost::system::error_code literal_error;
    const auto literal = asio::ip::make_address(host, literal_error);
    // A literal skips the resolver entirely, so the resolve limit does not apply to it.
    if (!literal_error) co_return std::vector{tcp::endpoint(literal, port)};

    // The lookup cannot be cancelled: it finishes on the pool, and its answer is dropped when the
    // link has stopped waiting for it. The channel belongs to this frame (and its runtime); the pool
    // reaches it only through the hand-over, and only while the frame still waits.
    ResolveChannel answer(co_await asio::this_coro::executor, 1);
    const auto handover = std::make_shared<ResolveHandover>(&answer);
    const AbandonOnExit abandon(handover);
    // The job copies the host and the resolver, since it may run after this frame and its
    // arguments are gone.
    asio::post(services.blocking, [handover, resolve = services.resolve, host, port] {
        auto result = resolve(host, port);
        std::lock_guard lock(handover->mutex);
        // With room for one answer, try_send does not wait, so the pool thread never blocks while
        // holding the lock.
        if (handover->waiting) handover->waiting->try_send(boost::system::error_code{}, std::move(result));
    });
    auto resolved = co_await base::within(services.timings.resolve, answer.async_receive(asio::as_tuple(asio::use_awaitable)));
    if (!resolved) co_return wire::fail(link_text::resolve_timeout);
    auto& [error, result] = *resolved;
    // A set error can only come from the channel itself, because the pool job always sends a clear
    // code.
    if (error || result.failed) co_return wire::fail(link_text::resolve_failed);
    if (result.endpoints.empty()) co_return wire::fail(link_text::resolve_empty);
    co_return std::move(result.endpoints);
}

// Tries each address in turn on `socket`; the last failure, or nothing once one connected.
asio::awaitable<boost::system::error_code> connect_first(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints) {
    boost::system::error_code last;
    for (const auto& endpoint : endpoints) {
        boost::system::error_code ignored;
        // Closing before each open gives every address a fresh socket of that address's own
        // protocol, v4 or v6.
        socket.close(ignored);
        // A failed open keeps its error in last, which is reported if no later address connects.
        if (socket.open(endpoint.protocol(), last)) continue;
        std::tie(last) = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (!last) co_return last;
    }
    // An empty list would end here with a clear code, but resolve_server never returns one.
    co_return last;
}

}  // namespace

ResolveAnswer system_resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return {.failed = true, .endpoints = {}};
    ResolveAnswer answer;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        // Entries longer than the endpoint's storage are skipped rather than truncated.
        if (entry->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        // getaddrinfo was asked without a service, so the port is set on each copied address.
        endpoint.port(port);
        answer.endpoints.push_back(endpoint);
    }
    freeaddrinfo(list);
    return answer;
}

asio::awaitable<std::expected<tcp::socket, std::string>> connect_server(const LinkServices& services,
                                                                        const std::string& host, std::uint16_t port) {
    auto endpoints = co_await resolve_server(services, host, port);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));

    tcp::socket socket(co_await asio::this_coro::executor);
    // One limit covers all attempts together: an empty result is the timeout, a set code the last
    // attempt's failure.
    const auto failure = co_await base::within(services.timings.connect, connect_first(socket, *endpoints));
    if (!failure) co_return wire::fail(link_text::connect_timeout);
    if (*failure) co_return wire::fail(connect_error_text(*failure));

    boost::system::error_code error;
    socket.set_option(tcp::no_delay(true), error);
    if (error) co_return wire::fail(link_text::socket_setup_failed);
    co_return std::move(socket);
}

asio::awaitable<std::expected<tcp::socket, std::string>> connect_link(LinkTask& task) {
    task.push_status(link_text::connecting);
    co_return co_await connect_server(task.services(), task.settings().host, task.settings().port);
}

}  // namespace vexa::network
