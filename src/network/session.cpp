#include "network/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/link_texts.hpp"
#include "network/ping.hpp"
#include "network/within.hpp"

namespace vexa::network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

bool heartbeat_expired(platform::Instant last_seen, platform::Instant now, platform::Duration limit) {
    return platform::age_of(last_seen, now) > limit;
}

HeartbeatTicker::HeartbeatTicker(asio::any_io_executor executor, std::chrono::steady_clock::duration interval)
    : timer_(std::move(executor)), interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}

asio::awaitable<void> HeartbeatTicker::wait() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Outgoing> next_outgoing(OutgoingQueues& queues, const platform::Clock& clock, HeartbeatTicker& ticker) {
    for (;;) {
        if (ticker.due()) {
            ticker.advance();
            co_return HeartbeatTick{};
        }
        auto taken = queues.take(clock.now());
        if (taken.item) co_return std::move(*taken.item);
        if (taken.closed) co_return QueuesClosed{};
        // A wake-up lost to the timer costs nothing: the queues are looked at again first.
        co_await (queues.wait() || ticker.wait());
    }
}

namespace {

asio::awaitable<std::string> session_writer(LinkTask& task, SessionCarrier& carrier, const LastSeen& last_seen) {
    auto& services = task.services();
    HeartbeatTicker ticker(co_await asio::this_coro::executor, services.timings.heartbeat_interval);
    for (;;) {
        Outgoing next = co_await next_outgoing(task.outgoing(), services.clock, ticker);
        if (std::holds_alternative<QueuesClosed>(next)) co_return std::string(link_text::link_closed);
        wire::Packet packet;
        if (std::holds_alternative<HeartbeatTick>(next)) {
            if (heartbeat_expired(last_seen.load(), services.clock.now(), services.timings.heartbeat_timeout)) {
                co_return std::string(link_text::heartbeat_timeout);
            }
            packet = make_ping_packet(services.random, platform::wall_clock_ms());
        } else {
            packet = std::move(std::get<QueuedPacket>(next).packet);
        }
        auto frame = carrier.encode(packet);
        if (!frame) co_return std::move(frame.error());
        const auto written = co_await within(services.timings.send, carrier.write(std::move(*frame)));
        if (!written) co_return std::string(link_text::send_timeout);
        if (!*written) co_return std::string(link_text::send_failed);
    }
}

asio::awaitable<std::string> session_reader(LinkTask& task, SessionCarrier& carrier, LastSeen& last_seen) {
    for (;;) {
        auto packet = co_await carrier.receive();
        if (!packet) co_return std::move(packet.error());
        if (carrier.refreshes_last_seen(packet->kind)) last_seen.store(task.services().clock.now());
        task.deliver(std::move(*packet));
    }
}

}  // namespace

asio::awaitable<std::string> run_session(LinkTask& task, SessionCarrier& carrier) {
    LastSeen last_seen(task.services().clock.now());
    auto first = co_await (session_reader(task, carrier, last_seen) || session_writer(task, carrier, last_seen));
    co_return std::visit([](std::string& reason) { return std::move(reason); }, first);
}

}  // namespace vexa::network
