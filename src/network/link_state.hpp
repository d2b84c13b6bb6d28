#pragma once
// The one shared record of the server link: the running task, the generation counter and the
// senders of the current link's outgoing queues; and the operations around the carriers that both
// the TCP and the WebSocket link share.
//
// Lock rules: the task lock and the queues lock are never held together, and nothing that may wait
// runs under either. The runtime must outlive the last link: stop_link before the runtime stops (the
// exit path does), since a running task's handle holds the strand it runs on. The generation moves on (stop_link) before the queues close and the task is
// aborted, so a stopped task reports nothing once it reaches its next comparison.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <nlohmann/json.hpp>

#include "network/link_services.hpp"
#include "network/link_settings.hpp"
#include "network/outgoing_queues.hpp"
#include "wire/packet.hpp"

namespace vexa::network {

// Handle of a running link task: aborting it cancels whatever the task is waiting for; the task
// then unwinds and releases its socket.
class LinkTaskHandle {
public:
    LinkTaskHandle(boost::asio::any_io_executor strand, std::shared_ptr<boost::asio::cancellation_signal> signal)
        : strand_(std::move(strand)), signal_(std::move(signal)) {}
    void abort() const;

private:
    boost::asio::any_io_executor strand_;
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

class LinkState {
public:
    explicit LinkState(LinkServices services) : services_(std::move(services)) {}
    LinkState(const LinkState&) = delete;
    LinkState& operator=(const LinkState&) = delete;

    LinkServices& services() { return services_; }
    std::uint64_t current_generation() const { return generation_.load(); }

private:
    friend void start_link(const std::shared_ptr<LinkState>&, LinkSettings, nlohmann::json);
    friend void stop_link(LinkState&);
    friend bool enqueue_packet(LinkState&, wire::Packet);
    friend std::uint64_t link_queue_delay_ms(LinkState&);
    friend bool release_if_current(LinkState&, std::uint64_t);

    LinkServices services_;
    std::mutex task_mutex_;
    std::optional<LinkTaskHandle> task_;
    std::atomic<std::uint64_t> generation_{0};
    std::mutex queues_mutex_;
    std::shared_ptr<OutgoingQueues> queues_;  // absent when no link runs
};

// Stops any running link silently, then starts a new link task with the settings copy and the
// identity (a JSON object, sent unchanged).
void start_link(const std::shared_ptr<LinkState>& state, LinkSettings settings, nlohmann::json identity);

// Moves the generation on, drops the queues and aborts the task. No event follows.
void stop_link(LinkState& state);

// Queues a frame for the running link without waiting: true when queued; false when there is no
// link, it has ended, or the chosen queue is full.
bool enqueue_packet(LinkState& state, wire::Packet packet);

// 20 ms for each droppable frame the link task has not taken yet; 0 without a link.
std::uint64_t link_queue_delay_ms(LinkState& state);

// Hands one received frame on: dropped when `generation` is no longer current; a kind-64 frame the
// native component takes stops here; anything else reaches the page as a "packet" event.
void deliver_inbound(LinkState& state, std::uint64_t generation, wire::Packet packet);

// The tail of an ended link task: when `generation` is still current, drops the queues (they are
// then this task's own) and answers true, meaning the end must be reported. The comparison and the
// drop happen under one hold of the queues lock, so a link started meanwhile keeps its queues.
bool release_if_current(LinkState& state, std::uint64_t generation);

}  // namespace vexa::network
