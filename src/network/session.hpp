#pragma once
// The session both carriers run once the server confirmed the identity: a writer that sends queued
// frames and a heartbeat ping every tick, a reader that hands received frames on, a limit on the
// server's silence and on every send. The first of reader and writer to end gives the reason; the
// other is cancelled at once.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "network/link_task.hpp"
#include "network/outgoing_queues.hpp"
#include "platform/clock.hpp"
#include "wire/bytes.hpp"
#include "wire/packet.hpp"

namespace vexa::network {

// What a carrier adds to the session.
class SessionCarrier {
public:
    virtual ~SessionCarrier() = default;
    // The bytes of one frame as this carrier sends it, or the codec's text.
    virtual std::expected<wire::Bytes, std::string> encode(const wire::Packet& packet) = 0;
    // Writes one encoded frame whole, flushed; false when the write failed.
    virtual boost::asio::awaitable<bool> write(wire::Bytes frame) = 0;
    // The next received frame, or the carrier's reason to end.
    virtual boost::asio::awaitable<std::expected<wire::Packet, std::string>> receive() = 0;
    // Kinds of received frames that show the server is alive.
    virtual bool refreshes_last_seen(std::uint8_t kind) const = 0;
};

// A tick whose silence is strictly longer than the limit ends the session.
bool heartbeat_expired(platform::Instant last_seen, platform::Instant now, platform::Duration limit);

// The session's time keeping, beside the reader and the writer: heartbeat ticks on a fixed schedule
// from the session's start (a tick that fell due while the writer was busy is taken as soon as it
// looks again, and none is skipped), and the limit on one write under way. One timer serves both,
// so a write costs no timer of its own. Used only on the session's strand.
class SessionClock {
public:
    SessionClock(std::chrono::steady_clock::duration tick_interval, std::chrono::steady_clock::duration send_limit);
    // A schedule that started at `start`, which may lie in the past.
    SessionClock(std::chrono::steady_clock::duration tick_interval, std::chrono::steady_clock::duration send_limit,
                 std::chrono::steady_clock::time_point start);

    bool tick_due() const { return std::chrono::steady_clock::now() >= next_tick_; }
    void take_tick() { next_tick_ += tick_interval_; }
    std::chrono::steady_clock::time_point next_tick() const { return next_tick_; }

    void write_started() {
        writing_ = true;
        write_started_ = std::chrono::steady_clock::now();
    }
    void write_finished() { writing_ = false; }

    // Wakes the writer through `queues` whenever a tick is due; ends with the send-timeout text once
    // a write has been under way for longer than the limit.
    boost::asio::awaitable<std::string> watch(OutgoingQueues& queues);

private:
    std::chrono::steady_clock::duration tick_interval_;
    std::chrono::steady_clock::duration send_limit_;
    std::chrono::steady_clock::time_point next_tick_;
    bool writing_ = false;
    std::chrono::steady_clock::time_point write_started_;
};

struct HeartbeatTick {};
struct QueuesClosed {};
using Outgoing = std::variant<QueuedPacket, HeartbeatTick, QueuesClosed>;

// Waits for whichever comes first: a queued frame (reliable before droppable, droppable frames past
// their age discarded), a due tick, or the end of the queues. The tick wakes it only while the
// session clock watches.
boost::asio::awaitable<Outgoing> next_outgoing(OutgoingQueues& queues, const platform::Clock& clock,
                                               SessionClock& session_clock);

boost::asio::awaitable<std::string> run_session(LinkTask& task, SessionCarrier& carrier);

}  // namespace vexa::network
