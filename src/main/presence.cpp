/*
 * Derives whether the user can see the program from the main window and the session lock, stores
 * it under presence_mutex, then tells the component and pushes a page event.
 */
#include "main/presence.hpp"

namespace vexa::main {

void update_presence(AppState& state, bool force) {
    auto window = find_main_window(*state.app);
    if (!window) return;
    const auto visible = window->is_visible();
    const auto minimized = window->is_minimized();
    // Either window query can fail; then nothing is read, stored or sent.
    if (!visible || !minimized) return;

    bool background = false;
    bool changed = false;
    {
        std::lock_guard lock(state.presence_mutex);
        const auto lock_state = state.session_lock ? state.session_lock->query() : platform::SessionLockState::unknown;
        // An unknown lock state keeps the last known one.
        if (lock_state != platform::SessionLockState::unknown)
            state.presence.session_locked = lock_state == platform::SessionLockState::locked;
        background = !*visible || *minimized || state.presence.session_locked;
        changed = background != state.presence.background;
        state.presence.background = background;
    }

    const double scale = window->scale_factor().value_or(1.0);
    if (state.components) {
        // Forced: a background notice first, so the component sees a change even if it was already
        // foreground.
        if (force) state.components->notify_window(false, scale);
        state.components->notify_window(!background, scale);
    }
    if (!state.events) return;
    if (changed) state.events->push({{"type", background ? "background" : "foreground"}});
    else if (force && !background) state.events->push({{"type", "foreground"}});
}

}  // namespace vexa::main
