#pragma once
// The one page command, "native_call": its caller gate, argument readers and method dispatch.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "main/app_state.hpp"
#include "base/bridge_args.hpp"
#include "platform/web_shell.hpp"

namespace vexa::main {

struct NativeCallRequest {
    std::string method;
    nlohmann::json args = nlohmann::json::array();
    std::string token;
};

using NativeCallResult = std::expected<nlohmann::json, std::string>;

enum class Method {
    send, sendPeer, openPeer, closePeers, udpRegister, connect, disconnect, configure, roomActive,
    windowFullscreen, windowState, checkUpdate, exitApp, secureRead, secureWrite, marketFetch,
    marketDownload, extensionPrepare, extensionActivate, extensionCall, extensionClose,
};

// The method of an exact, case-sensitive name.
std::optional<Method> method_of(std::string_view name);

using base::arg_json;
using base::arg_string;

// The token matches (in constant time), the caller is the window "main" and it shows our own page.
bool check_caller(platform::WebWindow& caller, const AppState& state, std::string_view token);

// Gate, dispatch and method. Never runs on the UI thread: the gate waits for it.
boost::asio::awaitable<NativeCallResult> native_call(std::shared_ptr<platform::WebWindow> caller,
                                                     std::shared_ptr<AppState> state, NativeCallRequest request);

// One page invocation as the web view delivers it: the message text, the window of the web
// view that sent it, and where its reply goes (called once, from any thread).
struct Invocation {
    std::string message;  // {"id":…, "command":…, "payload":{"method", "args", "token"}}
    std::shared_ptr<platform::WebWindow> window;
    std::function<void(std::string reply)> reply;  // {"id":…, "ok":true, "value":…} or {"error":…, "id":…, "ok":false}
};

// The reply text for the page's relay.
std::string reply_text(const nlohmann::json& id, const NativeCallResult& result);

// The shell's command handler: starts a detached task for the command "native_call" on
// `executor` and answers true; answers false (and leaves the invocation alone) for any other.
bool route_invoke(Invocation& invocation, std::shared_ptr<AppState> state, const boost::asio::any_io_executor& executor);

}  // namespace vexa::main
