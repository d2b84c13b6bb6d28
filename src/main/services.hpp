#pragma once
// What the bridge asks of the native components (the other services are held as they are, see
// app_state.hpp). Tests put their own in; a missing one behaves as a service that is not there.
//
// Calls marked "may wait" block their thread; the bridge runs them on its blocking pool.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>


namespace vexa::main {

// The slot of the one running native component.
class ComponentHost {
public:
    virtual ~ComponentHost() = default;
    // Tells the running component, if any, the window's state; sends only what changed.
    virtual void notify_window(bool foreground, double scale) = 0;
    // Stops the running component, if any. May wait.
    virtual void stop_active() = 0;
    // "extensionActivate": `args` as the page passed them; the answer or the service's text. May wait.
    virtual std::expected<nlohmann::json, std::string> activate(const nlohmann::json& args) = 0;
    // "extensionCall" with its request: waits for the component's answer without holding a thread.
    virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> call(nlohmann::json request) = 0;
};

// The services the program starts with; each may be missing.
struct ServiceSet {
    std::shared_ptr<ComponentHost> components;
};

}  // namespace vexa::main
