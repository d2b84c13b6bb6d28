/*
 * Runs the sleep-detection loop. Each tick measures the time since the previous round. After an
 * ordinary gap it refreshes presence; after a long one it drops UDP peers and forces presence.
 */
#include "main/resume_watch.hpp"

#include <thread>

#include "main/presence.hpp"
#include "platform/clock.hpp"
#include "udp/peer_events.hpp"

namespace vexa::main {

ResumeClock system_resume_clock() {
    return {[] { return std::chrono::duration_cast<std::chrono::nanoseconds>(platform::boot_time()); },
            [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

void resume_round(AppState& state, std::chrono::nanoseconds gap) {
    if (!is_resume_gap(gap)) {
        update_presence(state, false);
        return;
    }
    // Background first, at scale 1.0, before peers are closed.
    if (state.components) state.components->notify_window(false, 1.0);
    udp::close_peers_in(state.udp);
    if (state.events) state.events->push(udp::network_changed_event());
    update_presence(state, true);
}

void watch_resume(std::weak_ptr<AppState> weak_state, ResumeClock clock) {
    auto previous = clock.now();
    for (;;) {
        clock.sleep(RESUME_TICK);
        auto state = weak_state.lock();
        if (!state) return;
        const auto now = clock.now();
        // A clock that did not move forward counts as no gap, not a negative one.
        resume_round(*state, now > previous ? now - previous : std::chrono::nanoseconds::zero());
        // Time spent in this round does not count towards the next gap.
        previous = clock.now();
    }
}

}  // namespace vexa::main
