#include "network/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace vexa::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Heartbeat, OnlyASilenceLongerThanTheLimitEndsTheSession) {
    const platform::Instant seen{1h};
    EXPECT_FALSE(heartbeat_expired(seen, seen + 15s, 15s));
    EXPECT_TRUE(heartbeat_expired(seen, seen + 15s + 1ns, 15s));
    EXPECT_FALSE(heartbeat_expired(seen, seen - 1s, 15s)) << "a clock earlier than last seen counts as no silence";
}

class NextOutgoingTest : public ::testing::Test {
protected:
    // Runs one next_outgoing on the test's runtime.
    Outgoing next() {
        auto future = asio::co_spawn(io, next_outgoing(queues, clock, ticker), asio::use_future);
        io.restart();
        io.run();
        return future.get();
    }
    static QueuedPacket frame(std::uint8_t n, std::optional<std::chrono::milliseconds> max_age = std::nullopt) {
        return {wire::make_packet(wire::KIND_PEER, wire::ByteView{}, wire::Bytes{n}), platform::steady_clock().now(), max_age};
    }
    static int body_of(const Outgoing& o) { return std::get<QueuedPacket>(o).packet.body.at(0); }

    asio::io_context io;
    platform::FakeClock clock;
    OutgoingQueues queues{io.get_executor()};
    HeartbeatTicker ticker{io.get_executor(), 100ms};
};

TEST_F(NextOutgoingTest, TakesFramesReliableFirstThenWaitsForTheTick) {
    queues.try_push(frame(2, 200ms));
    queues.try_push(frame(1));
    EXPECT_EQ(body_of(next()), 1);
    EXPECT_EQ(body_of(next()), 2);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<HeartbeatTick>(next()));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms) << "the first tick is one interval after the start";
}

TEST_F(NextOutgoingTest, APushWakesTheWaitingWriter) {
    asio::steady_timer later(io, 10ms);
    later.async_wait([&](auto) { queues.try_push(frame(7)); });
    EXPECT_EQ(body_of(next()), 7);
}

TEST_F(NextOutgoingTest, TicksThatFellDueWhileBusyAreAllTakenOnTheirSchedule) {
    std::this_thread::sleep_for(350ms);  // three ticks fall due while the writer is busy
    queues.try_push(frame(1));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::holds_alternative<HeartbeatTick>(next())) << i;
    EXPECT_EQ(body_of(next()), 1) << "no fourth tick is due yet";
    EXPECT_TRUE(std::holds_alternative<HeartbeatTick>(next()));
}

TEST_F(NextOutgoingTest, ClosingTheQueuesEndsTheWait) {
    asio::post(io, [&] { queues.close(); });
    EXPECT_TRUE(std::holds_alternative<QueuesClosed>(next()));
}

}  // namespace
}  // namespace vexa::network
