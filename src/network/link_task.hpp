#pragma once
// What one link task holds for its whole life, and its body.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "network/link_settings.hpp"
#include "network/link_state.hpp"
#include "network/outgoing_queues.hpp"
#include "wire/packet.hpp"

namespace vexa::network {

class LinkTask {
public:
    // `executor` is the task's own; the queues wake the task there.
    LinkTask(boost::asio::any_io_executor executor, std::shared_ptr<LinkState> state, std::uint64_t generation,
             LinkSettings settings, nlohmann::json identity, std::shared_ptr<OutgoingQueues> outgoing);
    // The receiving ends go with the task: senders are refused from then on.
    ~LinkTask();
    LinkTask(const LinkTask&) = delete;
    LinkTask& operator=(const LinkTask&) = delete;

    LinkServices& services() const { return state_->services(); }
    const LinkSettings& settings() const { return settings_; }
    OutgoingQueues& outgoing() const { return *outgoing_; }
    // The identity as compact JSON, keys in sorted order.
    const std::string& identity_text() const { return identity_text_; }

    // A progress text for the page, pushed only while this task is still the current link.
    void push_status(std::string_view message) const;
    // deliver_inbound with this task's generation.
    void deliver(wire::Packet packet) const;
    // The server's answer to the identity, the same for both carriers: delivered, then the link goes
    // on only for a kind-4 frame whose control holds "ok" exactly "1" (otherwise the refusal text).
    // A reply whose control does not parse ends the link with the parser's text, undelivered.
    std::expected<void, std::string> confirm_identity(wire::Packet reply) const;

private:
    std::shared_ptr<LinkState> state_;
    std::uint64_t generation_;
    LinkSettings settings_;
    std::string identity_text_;
    std::shared_ptr<OutgoingQueues> outgoing_;
    WakeSignal wake_;
};

// The task body: runs the carrier the transport names ("TCP": TCP, anything else: WebSocket) and
// reports its end as a "closed" event when the link is still the current one.
boost::asio::awaitable<void> run_link(std::shared_ptr<LinkState> state, std::uint64_t generation, LinkSettings settings,
                                      nlohmann::json identity, std::shared_ptr<OutgoingQueues> outgoing);

}  // namespace vexa::network
