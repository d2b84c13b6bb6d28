#pragma once
// One started native component: its process, the queue its writer thread drains, its session, its
// waiting calls, its room scope, its frame subscriptions and the window state it last heard. The
// slot that holds the running one is download::ComponentSlot.
//
// Lock order: the slot's `active` lock, then `window_mutex` (notify_component_window); every other
// lock here is taken alone.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "extensions/component_limits.hpp"
#include "extensions/component_queue.hpp"
#include "platform/child_process.hpp"
#include "platform/wake_signal.hpp"

namespace vexa::extensions {

// A call's answer: the component's value, or an error text.
using CallOutcome = std::expected<nlohmann::json, std::string>;

// The sending end of one call's one-shot reply channel. One that goes without sending closes the
// channel, and the waiting call learns the channel ended.
class ReplySender {
public:
    virtual ~ReplySender() = default;
    virtual void send(CallOutcome outcome) = 0;
};

using PendingCalls = std::map<std::uint64_t, std::unique_ptr<ReplySender>>;

// The room the page last scoped the component to: a room id (empty: no room) and its members.
struct ComponentScope {
    std::string room_id;
    std::set<std::string, std::less<>> members;
};

struct ComponentWindowState {
    static constexpr std::uint8_t NOTHING_SENT = 2;
    std::uint8_t foreground = NOTHING_SENT;  // 0 background, 1 foreground
    std::uint32_t scale_milli = 0;
};

struct NativeComponent {
    NativeComponent(std::shared_ptr<ComponentQueue> queue, std::string session, std::map<std::string, std::string> exports,
                    std::unique_ptr<platform::ChildProcess> process, ComponentTimings timings);
    // The writer thread stops once the component is released.
    ~NativeComponent();
    NativeComponent(const NativeComponent&) = delete;
    NativeComponent& operator=(const NativeComponent&) = delete;

    const std::shared_ptr<ComponentQueue> sender;
    const std::string session;
    const std::map<std::string, std::string> exports;  // method name to the permission the page checks

    std::mutex child_mutex;
    std::unique_ptr<platform::ChildProcess> child;

    std::mutex pending_mutex;
    PendingCalls pending_calls;
    std::atomic<std::uint64_t> next_call_id{1};

    std::mutex scope_mutex;
    ComponentScope scope;

    std::mutex types_mutex;
    std::set<std::string, std::less<>> subscribed_types;

    std::mutex window_mutex;
    ComponentWindowState window_state;

    // Set once when the host stops talking to the component; never cleared.
    std::atomic<bool> exited{false};

    // Raised when the host lets go of the component's pipes (see hang_up); its reader and writer
    // wait on it beside their pipe.
    const std::shared_ptr<platform::WakeSignal> hung_up = std::make_shared<platform::WakeSignal>();

    const ComponentTimings timings;
};

// Queues a message for the writer without waiting: false when the component has exited, its queue
// holds 128 messages or its writer has ended (the message is then dropped).
bool send_to_component(NativeComponent& component, nlohmann::json message);

// The host lets go of the component's pipes: its writer and reader end without waiting for the
// other ends to close, which a process that left the component's group may hold for ever. Called
// once the child has ended or been killed.
void hang_up(NativeComponent& component);

// Takes the waiting call `id` out, if it is there; the caller answers it or lets it go unanswered.
std::unique_ptr<ReplySender> take_pending_call(NativeComponent& component, std::uint64_t id);

// Takes every waiting call out and fails it with `text`.
void fail_pending_calls(NativeComponent& component, std::string_view text);

// The decimal text of an unsigned 64-bit number read little-endian from these 8 bytes.
std::string session_text(const std::uint8_t (&bytes)[8]);

}  // namespace vexa::extensions
