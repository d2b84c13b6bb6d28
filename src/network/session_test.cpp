#include "network/session.hpp"

#include <gtest/gtest.h>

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
        asio::co_spawn(io, next_with_clock(queues, clock, session_clock, out), asio::detached);
        io.restart();
        io.run();
        return std::move(out.value());
    }
    // Stamped by the clock the queues are asked with, as the link state stamps them.
    QueuedPacket frame(std::uint8_t n, std::optional<std::chrono::milliseconds> max_age = std::nullopt) const {
        return {wire::make_packet(wire::KIND_PEER, wire::ByteView{}, wire::Bytes{n}), clock.now(), max_age};
    }
    static int body_of(const Outgoing& o) { return std::get<QueuedPacket>(o).packet.body.at(0); }

    asio::io_context io;
    platform::FakeClock clock;
    OutgoingQueues queues;
    WakeSignal wake{io, 1};
    // The tick schedule starts with the session clock; time spent taking frames counts towards it.
    const std::chrono::steady_clock::time_point schedule_started = std::chrono::steady_clock::now();
    SessionClock session_clock{200ms, 2s};

    void SetUp() override { queues.attach_receiver(&wake); }
    void TearDown() override { queues.attach_receiver(nullptr); }
};

TEST_F(NextOutgoingTest, TakesFramesReliableFirstThenWaitsForTheTick) {
    queues.try_push(frame(2, 200ms));
    queues.try_push(frame(1));
    EXPECT_EQ(body_of(next()), 1);
    EXPECT_EQ(body_of(next()), 2);
    EXPECT_TRUE(std::holds_alternative<HeartbeatTick>(next()));
    EXPECT_GE(std::chrono::steady_clock::now() - schedule_started, 190ms) << "the first tick is one interval after the start";
}

TEST_F(NextOutgoingTest, APushWakesTheWaitingWriter) {
    asio::steady_timer later(io, 10ms);
    later.async_wait([&](auto) { queues.try_push(frame(7)); });
    EXPECT_EQ(body_of(next()), 7);
}

TEST_F(NextOutgoingTest, TicksThatFellDueWhileBusyAreAllTakenOnTheirSchedule) {
    std::this_thread::sleep_for(700ms);  // three ticks fall due while the writer is busy
    queues.try_push(frame(1));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::holds_alternative<HeartbeatTick>(next())) << i;
    EXPECT_EQ(body_of(next()), 1) << "no fourth tick is due yet";
    EXPECT_TRUE(std::holds_alternative<HeartbeatTick>(next()));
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
    asio::steady_timer later(io, 50ms);
    later.async_wait([&](auto) { session_clock.write_started(); });
    const auto started = std::chrono::steady_clock::now();
    io.run();
    EXPECT_EQ(reason, "向服务端发送超时（2 秒），正在重新连接");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

}  // namespace
}  // namespace vexa::network
