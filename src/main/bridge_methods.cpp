#include "main/bridge_methods.hpp"

#include <functional>
#include <type_traits>

#include "download/download_texts.hpp"
#include "download/market_fetch.hpp"
#include "download/plugin_downloads.hpp"
#include "extensions/secure_store.hpp"
#include "main/blocking.hpp"
#include "main/bridge_texts.hpp"
#include "main/shutdown.hpp"
#include "network/bridge.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "udp/error_text.hpp"

namespace vexa::main {

namespace {

using nlohmann::json;

// The pool a method's work runs on.
using Lane = boost::asio::thread_pool* AppState::*;

// What a method does: answer at once, or hand work that may wait to a pool (the blocking pool, or
// the fetch lane for market fetches), maybe after taking a lock that parks the call (not a thread)
// while another holds it.
struct Step {
    std::optional<NativeCallResult> answer;
    std::function<NativeCallResult()> work;
    std::string_view abnormal;  // the answer when the work does not complete
    std::shared_ptr<download::ComponentSlot> download_lock_of;  // the slot whose download lock the work holds
    Lane lane = &AppState::blocking;
};

Step now(NativeCallResult result) { return {std::move(result), {}, {}, {}}; }
Step later(std::string_view abnormal, std::function<NativeCallResult()> work, Lane lane = &AppState::blocking) {
    return {std::nullopt, std::move(work), abnormal, {}, lane};
}
Step one_download_at_a_time(std::shared_ptr<download::ComponentSlot> slot, std::function<NativeCallResult()> work) {
    return {std::nullopt, std::move(work), download::text::INTERRUPTED, std::move(slot)};
}

// A service answer whose own texts pass through.
template <class T>
NativeCallResult passed_on(std::expected<T, std::string> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if constexpr (std::is_void_v<T>) return true;
    else return json(std::move(*outcome));
}

Step udp_register(AppState& state, const json& args) {
    auto read = udp::read_udp_register_args(args);
    if (!read) return now(std::unexpected(std::move(read.error())));
    // One lock after the other, never both: the settings for the host, then the slot for the endpoint.
    std::string host;
    {
        std::lock_guard lock(state.settings_mutex);
        host = state.settings.host;
    }
    auto endpoint = state.udp.get();
    if (!endpoint) return now(true);
    return later(udp::error_text::registration_failed,
                 [endpoint = std::move(endpoint), host = std::move(host), read = std::move(*read)] {
                     return udp::call_udp_register(read, host, endpoint);
                 });
}

NativeCallResult connect(AppState& state, const json& args) {
    // The link starts under the settings lock: a "configure" meanwhile reaches the next link only.
    std::lock_guard lock(state.settings_mutex);
    return network::bridge_connect(state.link, args,
                                   {state.settings.host, state.settings.port, state.settings.transport});
}

NativeCallResult disconnect(AppState& state) {
    network::bridge_disconnect(*state.link);
    if (state.components) state.components->notify_window(false, 1.0);
    return udp::call_close_peers(state.udp);
}

NativeCallResult configure(AppState& state, const json& args) {
    auto read = read_settings_arg(args);
    if (!read) return std::unexpected(read.error());
    auto settings = normalise_settings(std::move(*read));
    if (!settings) return std::unexpected(settings.error());
    std::string text = settings_to_json(*settings);
    // One lock across the write and the swap: two calls cannot leave the file and the record disagreeing.
    std::lock_guard lock(state.settings_mutex);
    if (!platform::replace_file(state.settings_path, text)) return refuse(SETTINGS_WRITE_FAILED);
    state.settings = std::move(*settings);
    return json(std::move(text));
}

NativeCallResult window_fullscreen(platform::WebWindow& caller, const json& args) {
    if (args.empty() || !args[0].is_boolean()) return refuse(FULLSCREEN_ARG_INVALID);
    auto done = caller.set_fullscreen(args[0].get<bool>());
    if (!done) return std::unexpected(std::string(FULLSCREEN_FAILED_PREFIX) + done.error());
    return true;
}

NativeCallResult window_state(AppState& state, platform::WebWindow& caller) {
    if (state.env(MEDIA_DIAGNOSTICS_ENV) != "1") return refuse(UNKNOWN_METHOD);
    const auto monitor = caller.current_monitor();
    if (!monitor) return std::unexpected(monitor.error());
    const auto fullscreen = caller.is_fullscreen();
    if (!fullscreen) return std::unexpected(fullscreen.error());
    const auto position = caller.outer_position();
    if (!position) return std::unexpected(position.error());
    const auto size = caller.outer_size();
    if (!size) return std::unexpected(size.error());
    return json{{"fullscreen", *fullscreen},
                {"position", {{"x", position->x}, {"y", position->y}}},
                {"size", {{"width", size->width}, {"height", size->height}}},
                {"monitor", monitor_json(*monitor)}};
}

// Saves are files that are flushed to the disk: they are read and written on the blocking pool.
Step secure_read(AppState& state, const json& args) {
    auto name = arg_string(args, 0);
    if (!name) return now(std::unexpected(name.error()));
    if (!state.secure_store) return now(refuse(UNKNOWN_METHOD));
    return later(extensions::save_text::READ_FAILED,
                 [store = state.secure_store, name = std::string(*name)]() -> NativeCallResult {
                     auto save = extensions::secure_read(*store, name);
                     if (!save) return std::unexpected(std::move(save.error()));
                     if (!*save) return nullptr;
                     return json(std::move(**save));
                 });
}

Step secure_write(AppState& state, const json& args) {
    std::optional<std::string> text;
    if (args.size() < 2 || !args[1].is_null()) {
        auto given = arg_string(args, 1);
        if (!given) return now(std::unexpected(given.error()));
        text = std::string(*given);
    }
    const auto name = arg_string(args, 0);
    if (!name) return now(std::unexpected(name.error()));
    if (!state.secure_store) return now(refuse(UNKNOWN_METHOD));
    return later(extensions::save_text::WRITE_FAILED,
                 [store = state.secure_store, name = std::string(*name), text = std::move(text)] {
                     return passed_on(extensions::secure_write(*store, name, text));
                 });
}

// What a download reports to and fetches with: the program's HTTP client and page events.
bool can_download(const AppState& state) { return state.component_slot && state.http && state.events; }

download::DownloadServices download_services(AppState& state) {
    return {*state.http, *state.events, platform::steady_clock()};
}

Step market_download(const std::shared_ptr<AppState>& state, const json& args) {
    auto artifact = download::read_artifact(args);
    if (!artifact) return now(std::unexpected(std::move(artifact.error())));
    if (!can_download(*state)) return now(refuse(UNKNOWN_METHOD));
    return one_download_at_a_time(state->component_slot, [state, artifact = std::move(*artifact)] {
        return passed_on(download::download_package(download_services(*state), state->component_slot->data_dir, artifact));
    });
}

Step extension_prepare(const std::shared_ptr<AppState>& state, const json& args) {
    auto descriptor = download::read_descriptor(args);
    if (!descriptor) return now(std::unexpected(std::move(descriptor.error())));
    if (auto valid = download::check_descriptor(*descriptor); !valid) return now(std::unexpected(std::move(valid.error())));
    if (!can_download(*state)) return now(refuse(UNKNOWN_METHOD));
    return one_download_at_a_time(state->component_slot, [state, descriptor = std::move(*descriptor)] {
        return passed_on(
            download::prepare_component(download_services(*state), state->component_slot->data_dir, descriptor));
    });
}

Step market_fetch(AppState& state, const json& args) {
    auto request = download::read_fetch_args(args);
    if (!request) return now(std::unexpected(std::move(request.error())));
    if (!state.http) return now(refuse(UNKNOWN_METHOD));
    // A market server that never answers holds a fetch for its whole time limit: on a lane of
    // their own, fetches hold back nothing but other fetches.
    return later(
        download::text::MARKET_CONNECT_FAILED,
        [http = state.http, request = std::move(*request)] { return passed_on(download::market_fetch(*http, request)); },
        &AppState::fetching);
}

// Up to 128 calls may wait 10 s each for a component: they wait on the runtime, not on a thread.
boost::asio::awaitable<NativeCallResult> extension_call(AppState& state, const json& args) {
    auto request = arg_json(args);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (!state.components) co_return refuse(COMPONENT_NOT_STARTED);
    co_return co_await state.components->call(std::move(*request));
}

}  // namespace

json update_event() {
    return {{"busy", false}, {"ready", false}, {"status", UPDATE_NOTICE}, {"type", "update"}, {"version", APP_VERSION}};
}

json monitor_json(const std::optional<platform::MonitorArea>& monitor) {
    if (!monitor) return nullptr;
    return {{"position", {{"x", monitor->position.x}, {"y", monitor->position.y}}},
            {"size", {{"width", monitor->size.width}, {"height", monitor->size.height}}}};
}

namespace {

Step plan_method(Method method, platform::WebWindow& caller, const std::shared_ptr<AppState>& state, const json& args) {
    AppState& s = *state;
    switch (method) {
        case Method::send: return now(network::bridge_send(*s.link, args));
        case Method::sendPeer: return now(udp::call_send_peer(s.udp, args));
        case Method::openPeer: return now(udp::call_open_peer(s.udp, args));
        case Method::closePeers: return now(udp::call_close_peers(s.udp));
        case Method::udpRegister: return udp_register(s, args);
        case Method::connect: return now(connect(s, args));
        case Method::disconnect: return now(disconnect(s));
        case Method::configure: return now(configure(s, args));
        case Method::roomActive: return now(true);
        case Method::windowFullscreen: return now(window_fullscreen(caller, args));
        case Method::windowState: return now(window_state(s, caller));
        case Method::checkUpdate:
            if (s.events) s.events->push(update_event());
            return now(true);
        case Method::exitApp:
            // Stopping the component is the part of the clean-up that can be cut short.
            return later(COMPONENT_CLOSE_FAILED, [state] {
                shutdown_services(*state);
                state->app->exit(0);
                return NativeCallResult(true);
            });
        case Method::secureRead: return secure_read(s, args);
        case Method::secureWrite: return secure_write(s, args);
        case Method::marketFetch: return market_fetch(s, args);
        case Method::marketDownload: return market_download(state, args);
        case Method::extensionPrepare: return extension_prepare(state, args);
        case Method::extensionActivate:
            if (!s.components) return now(refuse(UNKNOWN_METHOD));
            return later(COMPONENT_LAUNCH_FAILED,
                         [components = s.components, args] { return passed_on(components->activate(args)); });
        case Method::extensionCall: break;  // waits on the runtime, see run_method
        case Method::extensionClose:
            if (!s.components) return now(true);
            return later(COMPONENT_CLOSE_FAILED, [components = s.components] {
                components->stop_active();
                return NativeCallResult(true);
            });
    }
    return now(refuse(UNKNOWN_METHOD));
}

}  // namespace

boost::asio::awaitable<NativeCallResult> run_method(Method method, std::shared_ptr<platform::WebWindow> caller,
                                                    std::shared_ptr<AppState> state, const json& args) {
    if (method == Method::extensionCall) co_return co_await extension_call(*state, args);
    Step step = plan_method(method, *caller, state, args);
    if (step.answer) co_return std::move(*step.answer);
    std::optional<download::AsyncMutex::Guard> held;
    if (step.download_lock_of) held.emplace(co_await step.download_lock_of->download_lock.lock());
    std::optional<NativeCallResult> outcome = co_await run_blocking(state.get()->*step.lane, std::move(step.work));
    held.reset();
    if (!outcome) co_return refuse(step.abnormal);
    co_return std::move(*outcome);
}

}  // namespace vexa::main
