#include "network/session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vexa::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Heartbeat, OnlyASilenceLongerThanTheLimitEndsTheSession) {
    const platform::Instant seen{1h};
    EXPECT_FALSE(heartbeat_expired(seen, seen + 15s, 15s));
    EXPECT_TRUE(heartbeat_expired(seen, seen + 15s + 1ns, 15s));
    EXPECT_FALSE(heartbeat_expired(seen, seen - 1s, 15s)) << "a clock earlier than last seen counts as no silence";
}

// next_outgoing with the session clock watching beside it, as in a session.
asio::awaitable<void> next_into(OutgoingQueues& queues, const platform::Clock& clock, SessionClock& session_clock,
                                std::optional<Outgoing>& out) {
    out = co_await next_outgoing(queues, clock, session_clock);
}

asio::awaitable<void> next_with_clock(OutgoingQueues& queues, const platform::Clock& clock, SessionClock& session_clock,
                                      std::optional<Outgoing>& out) {
    co_await (next_into(queues, clock, session_clock, out) || session_clock.watch(queues));
}

class NextOutgoingTest : public ::testing::Test {
protected:
    Outgoing next() {
        std::optional<Outgoing> out;
        asio::co_spawn(io, next_with_clock(queues, clock, *session_clock, out), asio::detached);
        io.restart();
        io.run();
        return std::move(out.value());
    }
    // Stamped by the clock the queues are asked with, as the link state stamps them.
    QueuedPacket frame(std::uint8_t n, std::optional<std::chrono::milliseconds> max_age = std::nullopt) const {
        return {wire::make_packet(wire::KIND_PEER, wire::ByteView{}, wire::Bytes{n}), clock.now(), max_age};
    }
    static int body_of(const Outgoing& o) { return std::get<QueuedPacket>(o).packet.body.at(0); }

    // The tick schedule starts at `start`, by default now.
    void start_schedule(std::chrono::steady_clock::duration interval,
                        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
        schedule_start = start;
        session_clock.emplace(interval, 2s, start);
    }

    asio::io_context io;
    platform::FakeClock clock;
    OutgoingQueues queues;
    WakeSignal wake{io, 1};
    std::optional<SessionClock> session_clock;
    std::chrono::steady_clock::time_point schedule_start;

    // A tick far away unless a test asks for a short one, so that no tick can come between frames
    // on a loaded machine.
    void SetUp() override {
        queues.attach_receiver(&wake);
        start_schedule(1h);
    }
    void TearDown() override { queues.attach_receiver(nullptr); }
};

TEST_F(NextOutgoingTest, TakesQueuedFramesAtOnceReliableFirst) {
    queues.try_push(frame(2, 200ms));
    queues.try_push(frame(1));
    EXPECT_EQ(body_of(next()), 1);
    EXPECT_EQ(body_of(next()), 2);
}

TEST_F(NextOutgoingTest, WithNothingQueuedWaitsForTheTick) {
    start_schedule(200ms);
    EXPECT_TRUE(std::holds_alternative<HeartbeatTick>(next()));
    EXPECT_GE(std::chrono::steady_clock::now() - schedule_start, 200ms) << "the first tick is one interval after the start";
}

TEST_F(NextOutgoingTest, APushWakesTheWaitingWriter) {
    asio::steady_timer later(io, 10ms);
    later.async_wait([&](auto) { queues.try_push(frame(7)); });
    EXPECT_EQ(body_of(next()), 7);
}

TEST_F(NextOutgoingTest, TicksThatFellDueWhileBusyAreAllTakenOnTheirSchedule) {
    // A schedule that started three and a half intervals ago: three ticks fell due while the writer
    // was busy, and the fourth is far enough away that no machine reaches it during the test.
    constexpr auto interval = 1h;
    start_schedule(interval, std::chrono::steady_clock::now() - 3 * interval - interval / 2);
    queues.try_push(frame(1));
    int ticks = 0;
    for (Outgoing o = next(); !std::holds_alternative<QueuedPacket>(o) && ticks < 10; o = next()) {
        ASSERT_TRUE(std::holds_alternative<HeartbeatTick>(o));
        ++ticks;
    }
    EXPECT_EQ(ticks, 3) << "every tick that fell due comes before the frame, and no other";
    EXPECT_FALSE(session_clock->tick_due());
    // The next tick keeps to the schedule: one interval after the last one that was due, not one
    // interval after the ticks were taken.
    EXPECT_EQ(session_clock->next_tick(), schedule_start + 4 * interval);
}

TEST_F(NextOutgoingTest, ClosingTheQueuesEndsTheWait) {
    asio::post(io, [&] { queues.close(); });
    EXPECT_TRUE(std::holds_alternative<QueuesClosed>(next()));
}

asio::awaitable<void> watch_into(SessionClock& session_clock, OutgoingQueues& queues, std::string& reason) {
    reason = co_await session_clock.watch(queues);
}

TEST(SessionClockTest, AWriteUnderWayPastTheSendLimitEndsTheSession) {
    asio::io_context io;
    OutgoingQueues queues;
    SessionClock session_clock(1h, 200ms);
    // A write that finishes in time changes nothing; one that hangs is caught at its limit, even
    // though the clock was asleep when it started.
    session_clock.write_started();
    session_clock.write_finished();
    std::string reason;
    asio::co_spawn(io, watch_into(session_clock, queues, reason), asio::detached);
    const auto started = std::chrono::steady_clock::now();
    asio::steady_timer later(io, 50ms);
    later.async_wait([&](auto) { session_clock.write_started(); });
    io.run();
    EXPECT_EQ(reason, "向服务端发送超时（2 秒），正在重新连接");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

}  // namespace
}  // namespace vexa::network
