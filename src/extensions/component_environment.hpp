#pragma once
// The environment a component starts with: a short list of names copied from the host when the
// host has them, and nothing else (no PATH, no loader or program variables, no secrets).
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::extensions {

// The names the component protocol promises, as Windows spells them; absent here unless set.
inline constexpr std::array<std::string_view, 8> COMPONENT_ENV_VARS = {
    "SystemRoot", "SystemDrive", "WINDIR", "TEMP", "TMP", "LOCALAPPDATA", "APPDATA", "USERPROFILE"};
// What a program needs on this system to find its home, its temporary and per-user folders and the display.
inline constexpr std::array<std::string_view, 9> COMPONENT_DESKTOP_VARS = {
    "HOME",           "TMPDIR",          "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
    "XDG_RUNTIME_DIR", "DISPLAY",        "WAYLAND_DISPLAY", "XAUTHORITY"};

// "NAME=value" for each of the names above that `env` has, in the order above.
std::vector<std::string> component_environment(const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace vexa::extensions
