/*
 * Gives NativeComponent its shared helpers: the gate that refuses messages once the component has
 * exited, the hang-up that wakes its reader and writer, and the taking of waiting calls out of
 * pending_calls under pending_mutex.
 */
#include "extensions/native_component.hpp"

namespace vexa::extensions {

NativeComponent::NativeComponent(std::shared_ptr<ComponentQueue> queue, std::string session_id,
                                 std::map<std::string, std::string> offered, std::unique_ptr<platform::ChildProcess> process,
                                 ComponentTimings waits)
    : sender(std::move(queue)),
      session(std::move(session_id)),
      exports(std::move(offered)),
      child(std::move(process)),
      timings(waits) {}

// Closing the queue's sending end is what stops the writer thread once the last owner lets go.
NativeComponent::~NativeComponent() { sender->close_sending(); }

bool send_to_component(NativeComponent& component, nlohmann::json message) {
    // stop_component sends its shutdown through the queue directly, past this check.
    if (component.exited.load()) return false;
    return component.sender->try_send(std::move(message));
}

void hang_up(NativeComponent& component) {
    component.sender->close_receiving();  // a writer waiting for a line
    component.hung_up->raise();           // a reader waiting for output, a writer for room in the pipe
}

// Taking the call out under the lock means it is answered at most once, by whichever of the reply
// path or fail_pending_calls gets it first.
std::unique_ptr<ReplySender> take_pending_call(NativeComponent& component, std::uint64_t id) {
    std::lock_guard lock(component.pending_mutex);
    const auto it = component.pending_calls.find(id);
    if (it == component.pending_calls.end()) return nullptr;
    auto reply = std::move(it->second);
    component.pending_calls.erase(it);
    return reply;
}

void fail_pending_calls(NativeComponent& component, std::string_view text) {
    PendingCalls taken;
    {
        std::lock_guard lock(component.pending_mutex);
        // The calls are failed after the lock is released, so a reply that blocks does not hold up
        // take_pending_call.
        taken.swap(component.pending_calls);
    }
    for (auto& [id, reply] : taken) reply->send(std::unexpected(std::string(text)));
}

std::string session_text(const std::uint8_t (&bytes)[8]) {
    std::uint64_t value = 0;
    // Reads from byte 7 down to byte 0, so byte 0 is the lowest: {1,0,0,0,0,0,0,0} gives "1" and
    // {0,1,0,0,0,0,0,0} gives "256".
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return std::to_string(value);
}

}  // namespace vexa::extensions
