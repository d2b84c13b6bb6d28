/*
 * Builds the running program's shared state and its main window once the event loop has started.
 * Runtime starts RUNTIME_WORKERS threads that run the io_context, kept busy by a work guard, next
 * to a blocking pool and a pool of FETCH_LANES threads for market fetches. setup_application first
 * gets a setup plan (configuration folder, settings, bridge token, init script) and an HTTP
 * client, and returns the first error either gives. It then fills AppState, opens the UDP
 * endpoint, stores the state in the Application and creates the main window, whose message handler
 * routes page calls onto the io executor. A detached resume watcher thread is started last.
 */
#include "main/app/application.hpp"

#include <glib.h>
#include <pthread.h>

#include <system_error>

#include "main/init_script.hpp"
#include "main/native_components.hpp"
#include "main/native_call.hpp"
#include "main/page_events.hpp"
#include "main/resume_watch.hpp"
#include "main/setup.hpp"
#include "main/url.hpp"
#include "main/window_events.hpp"
#include "platform/curl_http_client.hpp"
#include "platform/random.hpp"
#include "platform/webkit/logind_session_lock.hpp"
#include "platform/webkit/page_scheme.hpp"

namespace vexa::app {

namespace {

// Threads that call io_.run(); page calls and their coroutines run on these.
constexpr int RUNTIME_WORKERS = 2;
constexpr int BLOCKING_WORKERS = 8;
constexpr platform::Size MAIN_WINDOW_SIZE{1120, 800};
constexpr platform::Size MAIN_WINDOW_MINIMUM{420, 620};
// The reply sent when route_invoke does not take a message, in the same JSON shape as other
// answers.
constexpr std::string_view REFUSED_COMMAND = R"({"error":"unknown command","ok":false})";

// With a base of "~/.config" and an identifier "id" this gives "~/.config/id"; an unset or empty
// base becomes an error, which prepare_setup receives as its input.
std::expected<std::filesystem::path, std::string> app_data_dir(const std::string& identifier) {
    const char* base = g_get_user_config_dir();
    if (base == nullptr || *base == '\0') return std::unexpected(std::string("no per-user configuration folder"));
    return std::filesystem::path(base) / identifier;
}

// The key of the protected saves lives in the per-user data folder, apart from the configuration
// directory that holds the saves themselves.
std::filesystem::path save_key_path(const std::string& identifier) {
    return std::filesystem::path(g_get_user_data_dir()) / identifier / extensions::SAVE_KEY_FILE;
}

// The thread holds only a weak reference, so it does not by itself keep the state alive; the only
// failure reported is the system_error thrown when the thread cannot be created.
std::expected<void, std::string> start_resume_watcher(const std::shared_ptr<main::AppState>& state) {
    try {
        std::thread watcher([weak = std::weak_ptr<main::AppState>(state)] {
            main::watch_resume(weak, main::system_resume_clock());
        });
        // Linux limits thread names to 15 characters; the result of naming is not checked.
        pthread_setname_np(watcher.native_handle(), "vexa-resume");
        watcher.detach();
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    return {};
}

}  // namespace

// io_ is declared before work_, so the guard is built on a live context before the workers start,
// and io_.run() does not return at once for lack of work.
Runtime::Runtime() : work_(io_.get_executor()), blocking_(BLOCKING_WORKERS), fetching_(FETCH_LANES) {
    for (int i = 0; i < RUNTIME_WORKERS; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    // Dropping the guard and then stopping io_ makes each worker's run() return; the jthreads in
    // workers_ join when the members are destroyed.
    work_.reset();
    io_.stop();
    blocking_.join();
}

std::expected<void, std::string> setup_application(Application& app) {
    auto plan = main::prepare_setup(main::read_process_env, app_data_dir(app.configuration.identifier),
                                    platform::system_random());
    // A failed plan returns before any state exists, so app.state stays null.
    if (!plan) return std::unexpected(plan.error());
    auto http = platform::make_curl_http_client(platform::curl_http_options(main::HTTP_TIMEOUT_SECS, main::read_process_env));
    if (!http) return std::unexpected(http.error());

    // Every field is set and app.state is stored before the window is created, so no page message
    // can reach a half-built state.
    auto state = std::make_shared<main::AppState>();
    state->app = app.shell;
    state->bridge_token = plan->bridge_token;
    state->settings_path = plan->settings_path;
    state->settings = plan->settings;
    state->secure_store = std::make_shared<extensions::SecureStore>(
        plan->config_dir,
        extensions::SaveProtection(save_key_path(app.configuration.identifier), platform::system_random()));
    state->component_slot = std::make_shared<download::ComponentSlot>(plan->config_dir);
    // Tests may bring components of their own; the program runs the real ones.
    state->components = app.services.components ? app.services.components : main::make_native_components(state);
    // The link gets both the io executor and the blocking pool's executor.
    state->link = main::make_link(state, app.runtime.io().get_executor(), app.runtime.blocking().get_executor());
    state->http = std::move(*http);
    state->session_lock = std::make_shared<platform::LogindSessionLock>();
    state->events = std::make_shared<main::PageEventSink>(app.shell);
    // Raw pointers to the runtime's pools: the runtime must outlive the state.
    state->blocking = &app.runtime.blocking();
    state->fetching = &app.runtime.fetching();
    // An endpoint that cannot be opened leaves state->udp empty rather than failing setup.
    main::open_udp_endpoint(state);
    app.state = state;

    platform::WebWindowOptions window;
    window.label = std::string(main::MAIN_WINDOW_LABEL);
    window.url = platform::PAGE_ENTRY_URL;
    window.title = app.configuration.product_name;
    window.inner_size = MAIN_WINDOW_SIZE;
    window.minimum_inner_size = MAIN_WINDOW_MINIMUM;
    window.data_directory = plan->config_dir / main::WEB_DATA_FOLDER;
    window.init_script = std::move(plan->init_script);
    window.bridge_script = std::string(main::BRIDGE_RELAY_SCRIPT);
    window.bridge_world = main::BRIDGE_WORLD;
    window.handler = main::BRIDGE_HANDLER;
    window.allow_navigation = [](const std::string& address) { return main::is_page_navigation(address); };
    window.allow_microphone = [](const std::string& address) { return main::is_app_page(address); };
    // app is captured by reference and app.state is read on every message, so the Application must
    // outlive the window; reply is copied, not moved, because it is called again below when
    // route_invoke refuses.
    window.on_message = [&app](std::string message, std::shared_ptr<platform::WebWindow> caller,
                               std::function<void(std::string)> reply) {
        main::Invocation invocation{std::move(message), std::move(caller), reply};
        if (!main::route_invoke(invocation, app.state, app.runtime.io().get_executor()))
            reply(std::string(REFUSED_COMMAND));
    };
    // The state is captured by value, so the window's event handler keeps it alive.
    window.on_event = [state](platform::WindowEvent event) { main::on_window_event(state, event); };
    // If the window cannot be created, setup returns the shell's error text, but the state stays
    // stored in app.state.
    if (auto created = app.shell->create_window(std::move(window)); !created) return std::unexpected(created.error());

    // The watcher starts last; its failure to start becomes setup's result.
    return start_resume_watcher(state);
}

}  // namespace vexa::app
