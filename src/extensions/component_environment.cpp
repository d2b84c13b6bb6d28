/*
 * Builds a child's environment from a fixed list of names: each one env reports is copied as
 * NAME=value, the Windows names first, then the desktop ones.
 */
#include "extensions/component_environment.hpp"

namespace vexa::extensions {

std::vector<std::string> component_environment(const std::function<std::optional<std::string>(const char*)>& env) {
    std::vector<std::string> out;
    auto copy = [&](std::string_view name) {
        const std::string key(name);
        if (const auto value = env(key.c_str())) out.push_back(key + "=" + *value);
    };
    for (const auto name : COMPONENT_ENV_VARS) copy(name);
    for (const auto name : COMPONENT_DESKTOP_VARS) copy(name);
    return out;
}

}  // namespace vexa::extensions
