/*
 * Implements the per-link task object and its body. The constructor attaches the task's wake
 * signal to the outgoing queues and the destructor closes and detaches them, so the queues never
 * point at a dead task. run_link picks the carrier by transport, then, unless the task was
 * cancelled, reports a closed event only when release_if_current confirms the link is still
 * current.
 */
#include "network/link_task.hpp"

#include <boost/asio/this_coro.hpp>

#include "network/link_texts.hpp"
#include "network/tcp_link.hpp"
#include "network/websocket_link.hpp"
#include "wire/control.hpp"
#include "wire/error_text.hpp"

namespace vexa::network {

namespace asio = boost::asio;

LinkTask::LinkTask(asio::any_io_executor executor, std::shared_ptr<LinkState> state, std::uint64_t generation,
                   LinkSettings settings, nlohmann::json identity, std::shared_ptr<OutgoingQueues> outgoing)
    : state_(std::move(state)),
      generation_(generation),
      settings_(std::move(settings)),
      // Replacing never throws; a parsed identity holds valid UTF-8 anyway.
      identity_text_(identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
      outgoing_(std::move(outgoing)),
      wake_(std::move(executor), 1) {
    outgoing_->attach_receiver(&wake_);
}

LinkTask::~LinkTask() {
    outgoing_->close();
    // Detaching after closing keeps the queues from signalling a wake channel that is about to be
    // destroyed.
    outgoing_->attach_receiver(nullptr);
}

void LinkTask::push_status(std::string_view message) const {
    if (state_->current_generation() != generation_) return;
    services().events.push({{"message", message}, {"type", "status"}});
}

void LinkTask::deliver(wire::Packet packet) const { deliver_inbound(*state_, generation_, std::move(packet)); }

std::expected<void, std::string> LinkTask::confirm_identity(wire::Packet reply) const {
    bool confirmed = false;
    if (reply.kind == wire::KIND_IDENTITY_REPLY) {
        const auto control = wire::parse_control(reply.control);
        if (!control) return std::unexpected(control.error());
        // Any value other than exactly "1" leaves the identity unconfirmed.
        confirmed = control->find("ok") == "1";
    }
    // The reply reaches the page whether confirmed or not, including a reply of another kind.
    deliver(std::move(reply));
    if (!confirmed) return wire::fail(link_text::identity_refused);
    return {};
}

asio::awaitable<void> run_link(std::shared_ptr<LinkState> state, std::uint64_t generation, LinkSettings settings,
                               nlohmann::json identity, std::shared_ptr<OutgoingQueues> outgoing) {
    std::string reason;
    {
        LinkTask task(co_await asio::this_coro::executor, state, generation, std::move(settings), std::move(identity),
                      std::move(outgoing));
        try {
            // Not a conditional expression: g++ 12 mishandles co_await inside one.
            if (task.settings().transport == "TCP") {
                reason = co_await run_tcp_link(task);
            } else {
                reason = co_await run_websocket_link(task);
            }
        } catch (...) {
            // An aborted task unwinds from here and reports nothing; any other fault ends the link
            // with the plain closing text.
        }
        // A cancelled task was aborted by stop_link, which already moved the generation on, so
        // nothing is reported.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    }
    if (!release_if_current(*state, generation)) co_return;
    // An empty reason, as after an exception, becomes the plain closing text.
    if (reason.empty()) reason = link_text::link_closed;
    state->services().events.push({{"reason", reason}, {"type", "closed"}});
}

}  // namespace vexa::network
