#pragma once
// What the bridge asks of the native components, which have not joined the program yet (the
// other services are held as they are, see app_state.hpp). A missing one behaves as a service that
// is not there (no component).
//
// Calls marked "may wait" block their thread; the bridge runs them on its blocking pool.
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
    // "extensionActivate" and "extensionCall": `args` as the page passed them; the answer or the
    // service's text. May wait.
    virtual std::expected<nlohmann::json, std::string> activate(const nlohmann::json& args) = 0;
    virtual std::expected<nlohmann::json, std::string> call(const nlohmann::json& request) = 0;
};

// The services the program starts with; each may be missing.
struct ServiceSet {
    std::shared_ptr<ComponentHost> components;
};

}  // namespace vexa::main
