#pragma once
// Events for the page: a "native-room" DOM event on the page's window, with a JSON object as
// its detail.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/event_sink.hpp"
#include "platform/web_shell.hpp"

namespace vexa::main {

// "window.dispatchEvent(new CustomEvent('native-room',{detail:EVENT}));" with the event's
// compact JSON (keys in byte order, non-finite numbers as null) in place of EVENT.
std::string page_event_script(const nlohmann::json& event);

// Hands the event's script to the main window; drops it when there is none. Never waits.
void push_page_event(platform::WebShell& app, const nlohmann::json& event);

// The sink that services push their events into.
class PageEventSink final : public base::EventSink {
public:
    explicit PageEventSink(std::shared_ptr<platform::WebShell> app) : app_(std::move(app)) {}
    void push(const nlohmann::json& event) override { push_page_event(*app_, event); }

private:
    std::shared_ptr<platform::WebShell> app_;
};

}  // namespace vexa::main
