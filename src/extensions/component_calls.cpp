/*
 * Turns a page request into a call to the running native component and awaits the reply on a
 * one-slot asio channel. The call registers a ChannelReply under a fresh id in the component's
 * pending_calls, and whoever holds that entry answers through it. Dropping the entry unanswered
 * closes the channel. ReplyHandover is the shared meeting point: StopWaitingOnExit clears its
 * pointer when the coroutine leaves, so a late reply or close does nothing.
 */
#include "extensions/component_calls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "extensions/active_component.hpp"
#include "base/within.hpp"
#include "extensions/active_component.hpp"
#include "wire/hex_id.hpp"

namespace vexa::extensions {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, CallOutcome)>;

// The channel belongs to the waiting call's frame and its runtime; the reader reaches it only
// through this, and only while the call still waits, so it is never touched after the frame ends.
struct ReplyHandover {
    explicit ReplyHandover(ReplyChannel* channel) : waiting(channel) {}
    std::mutex mutex;
    ReplyChannel* waiting;  // null once the call stopped waiting
};

// Sends at most once; going without sending closes the channel, which tells the call it ended.
class ChannelReply final : public ReplySender {
public:
    explicit ChannelReply(std::shared_ptr<ReplyHandover> handover) : handover_(std::move(handover)) {}
    // A sender destroyed unsent, for example when the pending entry is erased, closes the channel;
    // the awaited receive then completes with an error.
    ~ChannelReply() override {
        if (sent_) return;
        std::lock_guard lock(handover_->mutex);
        if (handover_->waiting) handover_->waiting->close();
    }
    void send(CallOutcome outcome) override {
        sent_ = true;
        std::lock_guard lock(handover_->mutex);
        // The check and the send happen under the mutex, so the waiting pointer cannot be cleared
        // between them.
        if (handover_->waiting) handover_->waiting->try_send(boost::system::error_code{}, std::move(outcome));
    }

private:
    std::shared_ptr<ReplyHandover> handover_;
    bool sent_ = false;
};

class StopWaitingOnExit {
public:
    explicit StopWaitingOnExit(std::shared_ptr<ReplyHandover> handover) : handover_(std::move(handover)) {}
    StopWaitingOnExit(const StopWaitingOnExit&) = delete;
    StopWaitingOnExit& operator=(const StopWaitingOnExit&) = delete;
    ~StopWaitingOnExit() {
        std::lock_guard lock(handover_->mutex);
        handover_->waiting = nullptr;
    }

private:
    std::shared_ptr<ReplyHandover> handover_;
};

CallOutcome fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::expected<ComponentScope, std::string> read_scope(const json& scope) {
    // find is only called on an object; for arrays, null and other values members stays end() and
    // is refused by the first check.
    const auto members = scope.is_object() ? scope.find("members") : scope.end();
    if (!scope.is_object() || members == scope.end() || !members->is_array())
        return std::unexpected(std::string(component_text::members_invalid));
    ComponentScope read;
    const auto room = scope.find("roomId");
    // A roomId that is absent or not a string leaves room_id empty, which skips the hex-id check;
    // 42, for example, reads as no room.
    if (room != scope.end() && room->is_string()) read.room_id = room->get<std::string>();
    // The limit applies to the raw array, before repeats collapse, and a scope over it gets the
    // same text as a bad room.
    if ((!read.room_id.empty() && !wire::is_hex_id(read.room_id)) || members->size() > MAX_SCOPE_MEMBERS)
        return std::unexpected(std::string(component_text::scope_invalid));
    for (const auto& member : *members) {
        if (!member.is_string() || !wire::is_hex_id(member.get_ref<const std::string&>()))
            return std::unexpected(std::string(component_text::member_invalid));
        // The set drops repeats, so [ALICE, BOB, ALICE] stores two members.
        read.members.insert(member.get<std::string>());
    }
    return read;
}

asio::awaitable<CallOutcome> extension_call(download::ComponentSlot& slot, json request) {
    // The shared copy keeps the component alive for this whole call even if the slot is stopped or
    // replaced meanwhile.
    const auto component = active_component(slot);
    if (!component) co_return fail(component_text::not_started);

    const bool scoped = request.is_object() && request.contains("scope");
    if (scoped) {
        auto scope = read_scope(request["scope"]);
        if (!scope) co_return std::unexpected(std::move(scope.error()));
        // Stored before the method is looked at: a refused call has still moved the scope.
        std::lock_guard lock(component->scope_mutex);
        component->scope = std::move(*scope);
    }
    const auto method = request.is_object() ? request.find("method") : request.end();
    if (method == request.end() || !method->is_string()) co_return fail(component_text::method_invalid);
    if (!component->exports.contains(method->get_ref<const std::string&>())) co_return fail(component_text::not_exported);

    // The id is taken before the busy check, so a call refused as busy still uses one up.
    const std::uint64_t id = component->next_call_id.fetch_add(1);
    ReplyChannel channel(co_await asio::this_coro::executor, 1);
    const auto handover = std::make_shared<ReplyHandover>(&channel);
    const StopWaitingOnExit stop_waiting(handover);
    {
        std::lock_guard lock(component->pending_mutex);
        // Returning here runs stop_waiting's destructor; no ChannelReply was created.
        if (component->pending_calls.size() >= MAX_PENDING_CALLS) co_return fail(component_text::busy);
        component->pending_calls.emplace(id, std::make_unique<ChannelReply>(handover));
    }
    // args and scope become null when the request lacks them, and the scope is forwarded as the
    // request gave it, not as parsed.
    json call{{"args", request.contains("args") ? request["args"] : json()},
              {"id", id},
              {"method", *method},
              {"scope", scoped ? request["scope"] : json()}};
    if (!send_to_component(*component, std::move(call))) {
        take_pending_call(*component, id);
        co_return fail(component_text::send_failed);
    }

    // base::within bounds the wait by timings.call, and an empty result means the limit passed.
    // The pending entry is taken back on every path before the result is examined.
    auto answer = co_await base::within(component->timings.call, channel.async_receive(asio::as_tuple(asio::use_awaitable)));
    take_pending_call(*component, id);
    if (!answer) co_return fail(component_text::timed_out);
    auto& [error, outcome] = *answer;
    // An error code means the channel was closed, so the reply sender was dropped without sending.
    if (error) co_return fail(component_text::ended);
    co_return std::move(outcome);
}

}  // namespace vexa::extensions
