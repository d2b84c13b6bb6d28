#include "main/page_events.hpp"

#include "main/app_state.hpp"

namespace vexa::main {

std::string page_event_script(const nlohmann::json& event) {
    // Invalid UTF-8 is replaced rather than thrown on: an event must never take its pusher down.
    const std::string detail = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "window.dispatchEvent(new CustomEvent('native-room',{detail:" + detail + "}));";
}

void push_page_event(platform::WebShell& app, const nlohmann::json& event) {
    auto window = find_main_window(app);
    if (!window) return;
    window->evaluate_script(page_event_script(event));
}

}  // namespace vexa::main
