#include "main/page_process.hpp"

#include <boost/asio/post.hpp>
#include <cstdio>

#include "main/app_state.hpp"
#include "main/shutdown.hpp"

namespace vexa::main {

PageProcessAnswer PageProcessEnds::record(platform::Instant now) {
    while (!recent_.empty() && platform::age_of(recent_.front(), now) >= PAGE_PROCESS_ENDS_WINDOW) recent_.pop_front();
    recent_.push_back(now);
    return recent_.size() >= PAGE_PROCESS_ENDS_ALLOWED ? PageProcessAnswer::give_up : PageProcessAnswer::reload;
}

namespace {

// A component takes up to its grace period to stop: that wait stays off the UI thread.
void run_aside(AppState& state, std::function<void()> work) {
    if (state.blocking) boost::asio::post(*state.blocking, std::move(work));
    else work();
}

}  // namespace

void on_page_process_ended(const std::shared_ptr<AppState>& state) {
    if (state->page_process_ends.record(state->clock->now()) == PageProcessAnswer::give_up) {
        std::fprintf(stderr, "%s\n", PAGE_PROCESS_GAVE_UP_TEXT.data());
        std::fflush(stderr);
        run_aside(*state, [state] {
            shutdown_services(*state);
            state->app->exit(PAGE_PROCESS_GAVE_UP_STATUS);
        });
        return;
    }
    // The component goes first: the page that comes back may start one of its own.
    run_aside(*state, [state] {
        if (state->components) state->components->stop_active();
        if (auto window = find_main_window(*state->app)) window->reload();
    });
}

}  // namespace vexa::main
