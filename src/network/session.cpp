/*
 * Runs a confirmed session as three coroutines joined with the awaitable || operator. The reader
 * stamps last_seen and delivers frames. The writer sends queued frames and heartbeat pings through
 * the carrier. The SessionClock watcher nudges the writer when a tick falls due and ends the
 * session when one write runs past the send limit. The first to finish returns its reason and the
 * others are cancelled; the writer brackets each write with write_started and write_finished so
 * the watcher can time it.
 */
#include "network/session.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/link_texts.hpp"
#include "network/ping.hpp"

namespace vexa::network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Strictly longer: with a 15 s limit, silence of exactly 15 s still passes.
bool heartbeat_expired(platform::Instant last_seen, platform::Instant now, platform::Duration limit) {
    return platform::age_of(last_seen, now) > limit;
}

SessionClock::SessionClock(std::chrono::steady_clock::duration tick_interval,
                           std::chrono::steady_clock::duration send_limit)
    : SessionClock(tick_interval, send_limit, std::chrono::steady_clock::now()) {}

SessionClock::SessionClock(std::chrono::steady_clock::duration tick_interval,
                           std::chrono::steady_clock::duration send_limit, std::chrono::steady_clock::time_point start)
    : tick_interval_(tick_interval), send_limit_(send_limit), next_tick_(start + tick_interval) {}

asio::awaitable<std::string> SessionClock::watch(OutgoingQueues& queues) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (writing_ && now - write_started_ >= send_limit_) co_return std::string(link_text::send_timeout);
        // The tick is not consumed here; nudge only wakes next_outgoing, which takes the tick
        // itself.
        if (tick_due()) queues.nudge();
        // Waking at least once per send limit catches a write that starts while this sleeps.
        auto wake = std::min(now + send_limit_, next_tick_ > now ? next_tick_ : now + tick_interval_);
        if (writing_) wake = std::min(wake, write_started_ + send_limit_);
        timer.expires_at(wake);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<Outgoing> next_outgoing(OutgoingQueues& queues, const platform::Clock& clock, SessionClock& session_clock) {
    for (;;) {
        // The tick is checked before the queues, so a due heartbeat goes out ahead of queued
        // frames. take_tick advances the schedule by exactly one interval, so ticks missed while
        // the writer was busy come one after another.
        if (session_clock.tick_due()) {
            session_clock.take_tick();
            co_return HeartbeatTick{};
        }
        auto taken = queues.take(clock.now());
        if (taken.item) co_return std::move(*taken.item);
        if (taken.closed) co_return QueuesClosed{};
        // wait may return with nothing new; the loop then rechecks the tick that the watcher's
        // nudge announced and takes again.
        co_await queues.wait();
    }
}

namespace {

asio::awaitable<std::string> session_writer(LinkTask& task, SessionCarrier& carrier, const platform::Instant& last_seen,
                                            SessionClock& session_clock) {
    auto& services = task.services();
    for (;;) {
        Outgoing next = co_await next_outgoing(task.outgoing(), services.clock, session_clock);
        if (std::holds_alternative<QueuesClosed>(next)) co_return std::string(link_text::link_closed);
        wire::Packet packet;
        if (std::holds_alternative<HeartbeatTick>(next)) {
            // Silence is judged only at ticks, so a silent server is noticed at the first tick
            // after heartbeat_timeout has been exceeded.
            if (heartbeat_expired(last_seen, services.clock.now(), services.timings.heartbeat_timeout)) {
                co_return std::string(link_text::heartbeat_timeout);
            }
            packet = make_ping_packet(services.random, platform::wall_clock_ms());
        } else {
            packet = std::move(std::get<QueuedPacket>(next).packet);
        }
        auto frame = carrier.encode(packet);
        // A frame the carrier cannot encode ends the session with the codec's text.
        if (!frame) co_return std::move(frame.error());
        // The session clock ends the session if this write outlives the send limit.
        session_clock.write_started();
        const bool written = co_await carrier.write(std::move(*frame));
        session_clock.write_finished();
        if (!written) co_return std::string(link_text::send_failed);
    }
}

asio::awaitable<std::string> session_reader(LinkTask& task, SessionCarrier& carrier, platform::Instant& last_seen) {
    for (;;) {
        auto packet = co_await carrier.receive();
        if (!packet) co_return std::move(packet.error());
        // Only kinds the carrier names refresh last_seen, but every received frame is still
        // delivered.
        if (carrier.refreshes_last_seen(packet->kind)) last_seen = task.services().clock.now();
        task.deliver(std::move(*packet));
    }
}

}  // namespace

asio::awaitable<std::string> run_session(LinkTask& task, SessionCarrier& carrier) {
    const auto& timings = task.services().timings;
    // When the server was last heard from: the reader stores, the writer reads, both on the task's strand.
    platform::Instant last_seen = task.services().clock.now();
    SessionClock session_clock(timings.heartbeat_interval, timings.send);
    auto first = co_await (session_reader(task, carrier, last_seen) ||
                           session_writer(task, carrier, last_seen, session_clock) ||
                           session_clock.watch(task.outgoing()));
    // The || of three string awaitables yields a variant of three strings; visit moves out
    // whichever one is held.
    co_return std::visit([](std::string& reason) { return std::move(reason); }, first);
}

}  // namespace vexa::network
