/*
 * Implements the shared link record's operations. start_link stops the old link, installs fresh
 * outgoing queues and spawns run_link on a new strand with its own cancellation signal; stop_link
 * moves the generation on, closes the queues and posts the abort to the task's strand. Senders
 * reach the queues only under the queues lock, and the generation decides whether a stray frame or
 * an ended task may still reach the page.
 */
#include "network/link_state.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "network/link_task.hpp"
#include "network/send_options.hpp"
#include "base/base64.hpp"
#include "wire/frame.hpp"

namespace vexa::network {

namespace asio = boost::asio;

void LinkTaskHandle::abort() const {
    // A cancellation signal may only be emitted where the task runs.
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

void start_link(const std::shared_ptr<LinkState>& state, LinkSettings settings, nlohmann::json identity) {
    stop_link(*state);
    // Read after stop_link's increment, so the new task starts with the generation that is current
    // now.
    const std::uint64_t generation = state->generation_.load();
    auto strand = asio::make_strand(state->services_.io);
    auto queues = std::make_shared<OutgoingQueues>();
    std::shared_ptr<OutgoingQueues> replaced;
    {
        std::lock_guard lock(state->queues_mutex_);
        replaced = std::exchange(state->queues_, queues);
    }
    if (replaced) replaced->close();

    // The task's cancellation state lives in the signal, so the signal lives until the task ended.
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, run_link(state, generation, std::move(settings), std::move(identity), queues),
                   asio::bind_cancellation_slot(signal->slot(), [signal](const std::exception_ptr&) {}));
    std::lock_guard lock(state->task_mutex_);
    state->task_.emplace(strand, std::move(signal));
}

void stop_link(LinkState& state) {
    state.generation_.fetch_add(1);
    std::shared_ptr<OutgoingQueues> queues;
    {
        std::lock_guard lock(state.queues_mutex_);
        queues = std::move(state.queues_);
    }
    if (queues) queues->close();
    std::optional<LinkTaskHandle> task;
    {
        std::lock_guard lock(state.task_mutex_);
        task = std::exchange(state.task_, std::nullopt);
    }
    if (task) task->abort();
}

bool enqueue_packet(LinkState& state, wire::Packet packet) {
    const SendOptions options = send_options(packet.control);
    std::lock_guard lock(state.queues_mutex_);
    if (!state.queues_) return false;
    // Each packet carries its enqueue time and the maximum age taken from its control text.
    return state.queues_->try_push({std::move(packet), state.services_.clock.now(), options.max_age});
}

std::uint64_t link_queue_delay_ms(LinkState& state) {
    std::lock_guard lock(state.queues_mutex_);
    // For example, 3 droppable frames waiting give 60 ms with a per-packet delay of 20 ms.
    return state.queues_ ? QUEUE_DELAY_PER_PACKET_MS * state.queues_->droppable_waiting() : 0;
}

bool release_if_current(LinkState& state, std::uint64_t generation) {
    std::shared_ptr<OutgoingQueues> queues;
    {
        std::lock_guard lock(state.queues_mutex_);
        if (state.generation_.load() != generation) return false;
        queues = std::move(state.queues_);
    }
    if (queues) queues->close();
    return true;
}

void deliver_inbound(LinkState& state, std::uint64_t generation, wire::Packet packet) {
    // Checked first, so a stale frame is never even offered to the component.
    if (state.current_generation() != generation) return;
    auto& services = state.services();
    // Only kind-64 frames go to the router, and only a true answer keeps them from the page.
    if (packet.kind == wire::KIND_PEER && services.route_to_component && services.route_to_component(packet)) return;
    const auto frame = wire::encode_frame(packet);
    // A frame that cannot be encoded is dropped without any event.
    if (!frame) return;
    services.events.push({{"data", base::encode_base64(*frame)}, {"type", "packet"}});
}

}  // namespace vexa::network
