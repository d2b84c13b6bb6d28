/*
 * Ends components and keeps the running one told about the window. stop_component first marks the
 * component exited, so later messages to it are refused, then sends shutdown, then waits for the
 * child and finally lets go of its pipes. notify_component_window sends only on a change,
 * remembering what the component last heard under window_mutex, and takes that lock after the
 * slot's.
 */
#include "extensions/component_stop.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace vexa::extensions {

using nlohmann::json;

void stop_component(NativeComponent& component) {
    // Setting exited before failing the calls means nothing queued afterwards through
    // send_to_component reaches the component.
    component.exited.store(true);
    fail_pending_calls(component, component_text::stopped);
    // Past the exited test: this is the one message that still goes out.
    component.sender->try_send({{"method", "shutdown"}});

    std::lock_guard lock(component.child_mutex);
    // The loop polls every stop_poll until the child is reaped; once stop_grace has passed it
    // kills and reaps instead.
    const auto deadline = std::chrono::steady_clock::now() + component.timings.stop_grace;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            component.child->kill_and_reap();
            break;
        }
        if (component.child->try_reap()) break;
        std::this_thread::sleep_for(component.timings.stop_poll);
    }
    // The child and its group are gone; a process of its that left the group (setsid) may not be.
    hang_up(component);
}

void stop_active_component(download::ComponentSlot& slot) {
    std::shared_ptr<NativeComponent> component;
    {
        std::lock_guard lock(slot.active.mutex);
        // The component is swapped out under the lock and stopped after the lock is released, so a
        // second caller finds the slot empty and stops nothing.
        component.swap(slot.active.component);
    }
    if (component) stop_component(*component);
}

std::uint32_t scale_in_thousandths(double scale) {
    const double milli = scale * 1000.0;
    // For example 1.5 gives 1500 and 0.0004 gives 0 (0.4 truncated); NaN, zero and negatives give
    // 0; infinity gives the maximum.
    if (std::isnan(milli) || milli <= 0) return 0;
    if (milli >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(milli);
}

void notify_component_window(download::ComponentSlot& slot, bool foreground, double scale) {
    std::lock_guard active(slot.active.mutex);
    const auto& component = slot.active.component;
    if (!component) return;
    std::lock_guard window(component->window_mutex);
    auto& heard = component->window_state;
    const std::uint32_t milli = scale_in_thousandths(scale);
    const std::uint8_t flag = foreground ? 1 : 0;
    // foreground starts as NOTHING_SENT, which never equals 0 or 1, so the first notice always
    // goes out.
    if (heard.foreground != ComponentWindowState::NOTHING_SENT && heard.foreground == flag && heard.scale_milli == milli) return;
    // A scale that is infinite or not a number is sent as null.
    json message{{"method", "foreground"}, {"scale", std::isfinite(scale) ? json(scale) : json()}, {"value", foreground}};
    // What was heard is recorded only when the queue took the message, so a refused notice is sent
    // again on the next call with the same values.
    if (!send_to_component(*component, std::move(message))) return;
    heard.foreground = flag;
    heard.scale_milli = milli;
}

}  // namespace vexa::extensions
