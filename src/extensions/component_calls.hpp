#pragma once
// "extensionCall": the page's call of a method the running component exports, within the room
// scope the request carries.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "download/component_slot.hpp"
#include "extensions/native_component.hpp"

namespace vexa::extensions {

// The scope of a request's "scope" value: "成员无效", "房间作用域无效" or "成员标识无效" when refused.
std::expected<ComponentScope, std::string> read_scope(const nlohmann::json& scope);

// Sets the scope (when the request has one), checks the method, sends the call and waits up to
// the component's call limit for its answer, without holding a thread. The answer's value, or
// the component's error text, or this module's texts.
boost::asio::awaitable<CallOutcome> extension_call(download::ComponentSlot& slot, nlohmann::json request);

}  // namespace vexa::extensions
