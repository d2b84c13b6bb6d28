/*
 * Turns the web view's native_call messages into method runs and reply texts. route_invoke parses
 * the message and, only for that command, spawns a detached task. The task checks the window and
 * state, takes the payload apart and passes the caller gate, then looks up the method name and
 * runs it. It then formats the outcome with reply_text and calls the reply function once. The gate
 * runs before the name lookup, so a wrong caller gets the same refusal whether or not the name
 * exists.
 */
#include "main/native_call.hpp"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "main/bridge_methods.hpp"
#include "main/bridge_texts.hpp"
#include "main/url.hpp"

namespace vexa::main {

namespace {

// The invocation taken apart; the texts are the shell's own and never reach a user of our page.
std::expected<NativeCallRequest, std::string> extract_request(nlohmann::json& payload) {
    // Checks the fields in the order payload, method, args, token, and returns the first failure's
    // text. args is moved out of the payload, which is not read again.
    if (!payload.is_object()) return std::unexpected("invalid payload");
    const auto method = payload.find("method");
    if (method == payload.end() || !method->is_string()) return std::unexpected("invalid field `method`");
    auto args = payload.find("args");
    if (args == payload.end() || !args->is_array()) return std::unexpected("invalid field `args`");
    const auto token = payload.find("token");
    if (token == payload.end() || !token->is_string()) return std::unexpected("invalid field `token`");
    // The arguments move: a "send" carries a whole frame's text.
    return NativeCallRequest{method->get<std::string>(), std::move(*args), token->get<std::string>()};
}

}  // namespace

std::optional<Method> method_of(std::string_view name) {
    struct Entry {
        std::string_view name;
        Method method;
    };
    // Names match exactly, byte for byte. A name not in this table yields nullopt, which
    // native_call turns into the UNKNOWN_METHOD refusal.
    static constexpr Entry TABLE[] = {
        {"send", Method::send},
        {"sendPeer", Method::sendPeer},
        {"openPeer", Method::openPeer},
        {"closePeers", Method::closePeers},
        {"udpRegister", Method::udpRegister},
        {"connect", Method::connect},
        {"disconnect", Method::disconnect},
        {"configure", Method::configure},
        {"roomActive", Method::roomActive},
        {"windowFullscreen", Method::windowFullscreen},
        {"windowState", Method::windowState},
        {"checkUpdate", Method::checkUpdate},
        {"exitApp", Method::exitApp},
        {"secureRead", Method::secureRead},
        {"secureWrite", Method::secureWrite},
        {"marketFetch", Method::marketFetch},
        {"marketDownload", Method::marketDownload},
        {"extensionPrepare", Method::extensionPrepare},
        {"extensionActivate", Method::extensionActivate},
        {"extensionCall", Method::extensionCall},
        {"extensionClose", Method::extensionClose},
    };
    for (const auto& entry : TABLE)
        if (entry.name.size() == name.size() && entry.name == name) return entry.method;
    return std::nullopt;
}

bool check_caller(platform::WebWindow& caller, const AppState& state, std::string_view token) {
    const std::string& expected = state.bridge_token;
    // An empty stored token refuses every call, so an unset token never matches an empty one.
    // Lengths are compared first because CRYPTO_memcmp reads both buffers at expected's size; it
    // then compares in time that does not depend on where the bytes differ.
    if (expected.empty() || token.size() != expected.size() ||
        CRYPTO_memcmp(token.data(), expected.data(), expected.size()) != 0)
        return false;
    // The window label and then its current address must both fit. A window with no current
    // address is refused.
    if (caller.label() != MAIN_WINDOW_LABEL) return false;
    const auto address = caller.current_url();
    return address && is_app_page(*address);
}

boost::asio::awaitable<NativeCallResult> native_call(std::shared_ptr<platform::WebWindow> caller,
                                                     std::shared_ptr<AppState> state, NativeCallRequest request) {
    if (!check_caller(*caller, *state, request.token)) co_return refuse(CALLER_REFUSED);
    const auto method = method_of(request.method);
    if (!method) co_return refuse(UNKNOWN_METHOD);
    // request.args is passed by reference, while caller and state move into the method.
    NativeCallResult result = co_await run_method(*method, std::move(caller), std::move(state), request.args);
    co_return result;
}

std::string reply_text(const nlohmann::json& id, const NativeCallResult& result) {
    // nlohmann objects keep their keys sorted, so a success text reads id, ok, value and a failure
    // text reads error, id, ok. The replace handler writes invalid UTF-8 as U+FFFD instead of
    // making dump throw.
    nlohmann::json reply = {{"id", id}, {"ok", result.has_value()}};
    if (result) reply["value"] = *result;
    else reply["error"] = result.error();
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The task of one invocation: takes it apart, runs the call and sends the reply.
boost::asio::awaitable<void> native_call_command(std::shared_ptr<platform::WebWindow> window,
                                                 std::shared_ptr<AppState> state, nlohmann::json id,
                                                 nlohmann::json payload, std::function<void(std::string)> reply) {
    // A missing window, a missing state and extraction failures all end as a failed reply carrying
    // their text. Only a well-formed request reaches native_call.
    std::expected<NativeCallRequest, std::string> request = std::unexpected(std::string());
    if (!window) request = std::unexpected("the calling web view has no window");
    else if (!state) request = std::unexpected("state not managed");
    else request = extract_request(payload);
    // The empty error is only a placeholder; the next line replaces it whenever the request is
    // valid.
    NativeCallResult result = std::unexpected(request ? std::string() : request.error());
    if (request) result = co_await native_call(std::move(window), std::move(state), std::move(*request));
    // Every path ends here, so each spawned task replies exactly once.
    reply(reply_text(id, result));
}

}  // namespace

bool route_invoke(Invocation& invocation, std::shared_ptr<AppState> state,
                  const boost::asio::any_io_executor& executor) {
    // Parsed without exceptions: bad text gives a discarded value, which is not an object, so the
    // message is declined.
    auto message = nlohmann::json::parse(invocation.message, nullptr, false);
    if (!message.is_object()) return false;
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string() || command->get_ref<const std::string&>() != "native_call")
        return false;
    // Moves the id and payload out of the message. A missing key becomes null, so a message
    // without an id still gets a reply, with id null.
    const auto taken = [&message](const char* key) {
        const auto found = message.find(key);
        return found == message.end() ? nlohmann::json() : std::move(*found);
    };
    // The window and reply are moved only after the command check, so a declined invocation keeps
    // both.
    boost::asio::co_spawn(executor,
                          native_call_command(std::move(invocation.window), std::move(state), taken("id"),
                                              taken("payload"), std::move(invocation.reply)),
                          boost::asio::detached);
    return true;
}

}  // namespace vexa::main
