#pragma once
// What the bridge asks of the room link, the UDP layer and the plugin services. Each service
// supplies an implementation when it joins the program; a missing one behaves as a service
// that is not there (no link, no UDP endpoint, no component). Frames cross as the plain frame
// bytes the page sent; the service decodes and checks them.
//
// Calls marked "may wait" block their thread; the bridge runs them on its blocking pool.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "main/settings.hpp"

namespace vexa::main {

struct AppState;

// The server link.
class RoomLink {
public:
    virtual ~RoomLink() = default;
    // Queues one plain frame. The frame codec's text when the bytes are not one plain frame;
    // false when nothing could be queued (no link, queue full). Never waits.
    virtual std::expected<bool, std::string> send(std::span<const std::uint8_t> frame) = 0;
    // Stops a running link and starts a new one; it reports through page events.
    virtual void start(const Settings& settings, const nlohmann::json& identity) = 0;
    // Stops the running link without a "closed" event.
    virtual void stop() = 0;
};

// The UDP endpoint with its peer table.
class UdpEndpoint {
public:
    virtual ~UdpEndpoint() = default;
    // Reads a peer configuration text and opens the peer; the reader's or the table's text.
    virtual std::expected<void, std::string> open_peer(std::string_view config_text) = 0;
    // Sends one plain frame to a peer; false when it could not be sent.
    virtual std::expected<bool, std::string> send_peer(std::string_view peer_id,
                                                       std::span<const std::uint8_t> frame) = 0;
    virtual void close_peers() = 0;
    // Registers with the room server. May wait.
    virtual std::expected<void, std::string> register_udp(std::string_view host, std::uint16_t port,
                                                          std::string_view client_id, std::string_view ticket) = 0;
    // Marks the endpoint closed (its thread ends at its next round) and drops every peer.
    virtual void close() = 0;
};

// The slot of the one running native component.
class ComponentHost {
public:
    virtual ~ComponentHost() = default;
    // Tells the running component, if any, the window's state; sends only what changed.
    virtual void notify_window(bool foreground, double scale) = 0;
    // Stops the running component, if any. May wait.
    virtual void stop_active() = 0;
    // "extensionPrepare", "extensionActivate" and "extensionCall": `args` as the page passed
    // them; the answer or the service's text. May wait.
    virtual std::expected<nlohmann::json, std::string> prepare(const nlohmann::json& args) = 0;
    virtual std::expected<nlohmann::json, std::string> activate(const nlohmann::json& args) = 0;
    virtual std::expected<nlohmann::json, std::string> call(const nlohmann::json& request) = 0;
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
    std::shared_ptr<RoomLink> link;
    std::shared_ptr<ComponentHost> components;
    std::shared_ptr<SecureStore> secure_store;
    std::shared_ptr<Market> market;
    // Opens the UDP endpoint with its receive thread; nothing when that fails (silently). The
    // endpoint may keep the state only weakly.
    std::function<std::shared_ptr<UdpEndpoint>(std::weak_ptr<AppState>)> open_udp;
};

}  // namespace vexa::main
