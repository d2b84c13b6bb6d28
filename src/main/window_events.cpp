/*
 * Routes the main window's events: presence updates on resize and focus, an orderly close, and
 * page restarts.
 */
#include "main/window_events.hpp"

#include "main/page_process.hpp"
#include "main/presence.hpp"
#include "main/shutdown.hpp"

namespace vexa::main {

namespace {

// Services stop before the exit call, and in the order shutdown_services keeps.
void exit_now(AppState& state) {
    shutdown_services(state);
    state.app->exit(0);
}

void close_requested(const std::shared_ptr<AppState>& state) {
    if (state->components) state->components->notify_window(false, 1.0);
    auto window = find_main_window(*state->app);
    if (!window) return;
    // Held weakly, so the pending callbacks do not keep the state alive and do nothing once it is
    // gone.
    std::weak_ptr<AppState> weak = state;
    window->evaluate_script(std::string(CLOSE_SCRIPT), [weak](std::expected<void, std::string> ran) {
        auto state = weak.lock();
        if (!state) return;
        // If the script could not run, the page will never call back, so the program exits at
        // once.
        if (!ran) {
            exit_now(*state);
            return;
        }
        // 12000 ms, the 8000 ms grace plus 4000 ms, after which the program ends even if the page
        // never asks.
        state->app->run_later(CLOSE_DEADLINE, [weak] {
            if (auto state = weak.lock()) exit_now(*state);
        });
    });
}

}  // namespace

void on_window_event(const std::shared_ptr<AppState>& state, WindowEvent event) {
    switch (event) {
        case WindowEvent::resized:
        case WindowEvent::focused:
        case WindowEvent::unfocused: update_presence(*state, false); break;
        case WindowEvent::close_requested: close_requested(state); break;
        case WindowEvent::page_process_ended: on_page_process_ended(state); break;
        case WindowEvent::other: break;
    }
}

}  // namespace vexa::main
