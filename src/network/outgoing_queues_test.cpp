/*
 * Checks the outgoing queues against a fake clock: the capacities of 64 reliable and 8 droppable
 * frames, reliable-first order, the strict age limit on droppable frames, and the end after close.
 * It also checks that the link's enqueue and delay helpers answer false and 0 on a link that was
 * only constructed. Each test frame carries a one-byte body so next() can tell frames apart.
 */
#include "network/outgoing_queues.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "network/link_state.hpp"
#include "base/event_sink.hpp"

namespace vexa::network {
namespace {

using namespace std::chrono_literals;

// The number becomes the single body byte that next() reads back with body.at(0).
wire::Packet numbered(std::uint8_t n) { return wire::make_packet(wire::KIND_PEER, wire::ByteView{}, wire::Bytes{n}); }

class OutgoingQueuesTest : public ::testing::Test {
protected:
    QueuedPacket reliable(std::uint8_t n) { return {numbered(n), clock.now(), std::nullopt}; }
    // The 200 ms default mirrors DEFAULT_MAX_AGE, though these tests push directly and never read
    // a control header.
    QueuedPacket droppable(std::uint8_t n, std::chrono::milliseconds max_age = 200ms) { return {numbered(n), clock.now(), max_age}; }
    std::optional<std::uint8_t> next() {
        auto taken = queues.take(clock.now());
        if (!taken.item) return std::nullopt;
        return taken.item->packet.body.at(0);
    }

    platform::FakeClock clock;
    OutgoingQueues queues;
};

TEST_F(OutgoingQueuesTest, RefusesTheSixtyFifthReliableAndTheNinthDroppableFrame) {
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(queues.try_push(reliable(1)));
    EXPECT_FALSE(queues.try_push(reliable(1)));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(queues.try_push(droppable(2)));
    EXPECT_FALSE(queues.try_push(droppable(2)));
    EXPECT_EQ(queues.droppable_waiting(), 8u);
    // The take returns the first reliable frame, since reliable frames go first, and that frees
    // one place, so the 65th reliable push now succeeds.
    next();
    EXPECT_TRUE(queues.try_push(reliable(1))) << "a place is free again once the writer took one";
}

TEST_F(OutgoingQueuesTest, ReliableFramesGoFirstInOrder) {
    ASSERT_TRUE(queues.try_push(droppable(10)));
    ASSERT_TRUE(queues.try_push(reliable(1)));
    ASSERT_TRUE(queues.try_push(droppable(11)));
    ASSERT_TRUE(queues.try_push(reliable(2)));
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(next(), 2);
    EXPECT_EQ(next(), 10);
    EXPECT_EQ(next(), 11);
    EXPECT_EQ(next(), std::nullopt);
}

TEST_F(OutgoingQueuesTest, ADroppableFrameWaitingExactlyItsMaxAgeIsSentLongerIsDiscarded) {
    ASSERT_TRUE(queues.try_push(droppable(1, 100ms)));
    clock.advance(100ms);
    EXPECT_EQ(next(), 1);

    ASSERT_TRUE(queues.try_push(droppable(2, 100ms)));
    ASSERT_TRUE(queues.try_push(droppable(3, 300ms)));
    // Frame 2 has now waited 100 ms plus 1 ns, strictly more than its 100 ms, so take discards it.
    // Frame 3 has waited just as long but is allowed 300 ms, so it is returned.
    clock.advance(100ms + 1ns);
    EXPECT_EQ(next(), 3) << "the outlived frame is passed over, the next one taken";
    EXPECT_EQ(queues.droppable_waiting(), 0u);

    // A clock that reads earlier than the enqueue instant counts as no wait.
    ASSERT_TRUE(queues.try_push(droppable(4, 1ms)));
    // Moving the clock back 1 s makes the age negative, which outlived treats as no wait, so even
    // a 1 ms limit keeps frame 4.
    clock.set(clock.now() - 1s);
    EXPECT_EQ(next(), 4);

    // Reliable frames never age.
    ASSERT_TRUE(queues.try_push(reliable(5)));
    clock.advance(1h);
    EXPECT_EQ(next(), 5);
}

TEST_F(OutgoingQueuesTest, ClosedQueuesRefuseFramesAndEndAfterTheReliableOnes) {
    ASSERT_TRUE(queues.try_push(reliable(1)));
    ASSERT_TRUE(queues.try_push(droppable(2)));
    queues.close();
    EXPECT_FALSE(queues.try_push(reliable(3)));
    EXPECT_FALSE(queues.try_push(droppable(3)));
    EXPECT_EQ(next(), 1);
    // After the reliable frame, take reports closed with no item, so droppable frame 2 is never
    // delivered.
    const auto end = queues.take(clock.now());
    EXPECT_TRUE(end.closed);
    EXPECT_FALSE(end.item);
}

TEST(LinkQueuesWithoutLink, SendAnswersFalseAndTheDelayIsZero) {
    boost::asio::io_context io;
    base::RecordingEventSink events;
    platform::FakeClock clock;
    LinkState link(LinkServices{.io = io.get_executor(), .blocking = io.get_executor(), .events = events,
                                .random = platform::system_random(), .clock = clock});
    // The constructed LinkState refuses frames and reports zero delay; stop_link on it reports no
    // event and leaves enqueue refusing.
    EXPECT_FALSE(enqueue_packet(link, numbered(1)));
    EXPECT_EQ(link_queue_delay_ms(link), 0u);
    stop_link(link);
    EXPECT_FALSE(enqueue_packet(link, numbered(1)));
    EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace vexa::network
