#pragma once
// The page's native interface `RedoviZaza`, injected into the main window's top frame before
// the page's own scripts.
//
// Page calls travel: RedoviZaza (page world) -> DOM event "vexa-native-call" -> the relay in the
// isolated world BRIDGE_WORLD, the only script that can see the message handler -> native code.
// Frames and the page world never see the handler itself.
#include <string>
#include <string_view>

namespace vexa::main {

inline constexpr const char* BRIDGE_WORLD = "vexa-bridge";
// BRIDGE_RELAY_SCRIPT reaches the handler under this name.
inline constexpr const char* BRIDGE_HANDLER = "vexa";

// The page-world script with the placeholders "__VEXA_SETTINGS__" (an object literal) and
// "__VEXA_BRIDGE_TOKEN__" (a quoted string).
extern const std::string_view INIT_SCRIPT;

// The isolated-world relay: passes each call text to native code and the reply text back.
extern const std::string_view BRIDGE_RELAY_SCRIPT;

// Replaces both placeholders in one pass over `script`, so a value that itself holds a
// placeholder text is never substituted again.
std::string fill_init_script(std::string_view script, std::string_view settings_json, std::string_view token);

}  // namespace vexa::main
