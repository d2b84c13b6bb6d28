#pragma once
// What the bridge asks of the plugin services that have not joined the program yet (the server
// link and the UDP path are held as they are, see app_state.hpp). Each service supplies an
// implementation when it joins; a missing one behaves as a service that is not there (no component).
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
    // "extensionPrepare" and "extensionActivate": `args` as the page passed them; the answer or
    // the service's text. May wait.
    virtual std::expected<nlohmann::json, std::string> prepare(const nlohmann::json& args) = 0;
    virtual std::expected<nlohmann::json, std::string> activate(const nlohmann::json& args) = 0;
    // "extensionCall" with its request: waits for the component's answer without holding a thread.
    virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> call(nlohmann::json request) = 0;
};

// The protected plugin saves.
class SecureStore {
public:
    virtual ~SecureStore() = default;
    virtual std::expected<std::optional<std::string>, std::string> read(std::string_view name) = 0;
    // Nothing in `text` deletes the save.
    virtual std::expected<void, std::string> write(std::string_view name, std::optional<std::string_view> text) = 0;
};

// Market fetches and package downloads.
class Market {
public:
    virtual ~Market() = default;
    // GET of a checked http or https address, at most `limit` bytes of body. May wait.
    virtual std::expected<std::string, std::string> fetch(std::string_view url, std::uint64_t limit) = 0;
    // "marketDownload": `args` as the page passed them; the package file's text. May wait.
    virtual std::expected<std::string, std::string> download(const nlohmann::json& args) = 0;
};

// The services the program starts with; each may be missing.
struct ServiceSet {
    std::shared_ptr<ComponentHost> components;
    std::shared_ptr<SecureStore> secure_store;
    std::shared_ptr<Market> market;
};

}  // namespace vexa::main
