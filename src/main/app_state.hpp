#pragma once
// The one shared record of the running program, built once by setup.
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "download/component_slot.hpp"
#include "extensions/secure_store.hpp"
#include "main/page_process.hpp"
#include "main/services.hpp"
#include "main/settings.hpp"
#include "network/link_state.hpp"
#include "base/event_sink.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/session_lock.hpp"
#include "platform/web_shell.hpp"
#include "udp/bridge_methods.hpp"

namespace vexa::main {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

struct Presence {
    bool background = false;      // last state reported to the page
    bool session_locked = false;  // last known lock state
};

// Reads an environment variable; nothing when it is not set.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> read_process_env(const char* name);

// Each mutable part has its own lock; no two of these locks are ever held together.
struct AppState {
    std::shared_ptr<platform::WebShell> app;
    std::string bridge_token;
    std::filesystem::path settings_path;
    // The protected plugin saves.
    std::shared_ptr<extensions::SecureStore> secure_store;
    // Services still to come; an empty pointer is a service that is not there.
    std::shared_ptr<ComponentHost> components;
    // The running component's slot, its data directory and the download lock; built by setup.
    std::shared_ptr<download::ComponentSlot> component_slot;
    // The server link, built by setup before any page exists; it has its own locks.
    std::shared_ptr<network::LinkState> link;
    // The program's one HTTP client, shared by the services that fetch and download.
    std::shared_ptr<platform::HttpClient> http;

    std::mutex settings_mutex;
    Settings settings;
    // The UDP endpoint, or none when it could not be opened at setup.
    udp::UdpSlot udp;
    std::mutex presence_mutex;
    Presence presence;
    // Recent ends of the page's web process; used on the UI thread only.
    PageProcessEnds page_process_ends;

    // Collaborators of the shell itself, replaced in tests.
    std::shared_ptr<platform::SessionLock> session_lock;
    std::shared_ptr<base::EventSink> events;  // page events, see page_events.hpp
    boost::asio::thread_pool* blocking = nullptr; // work that may wait runs here
    boost::asio::thread_pool* fetching = nullptr; // market fetches, apart from everything else
    EnvReader env = read_process_env;
    const platform::Clock* clock = &platform::steady_clock();  // how recent things are
};

// The main window, or nothing before it exists or after it is gone.
std::shared_ptr<platform::WebWindow> find_main_window(platform::WebShell& app);

}  // namespace vexa::main
