#pragma once
// The web engine takes the language of its own texts (form validation bubbles, context menus)
// from the process locale through gettext, not from a web view's preferred languages. These are
// the environment settings that make it use the page's language whatever the system's locale;
// the engine's processes inherit them when they start.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::platform {

struct EnvSetting {
    std::string name;
    std::string value;
    bool operator==(const EnvSetting&) const = default;
};

// A locale every current system has in which gettext translates (it never does in C).
inline constexpr std::string_view TRANSLATING_LOCALE = "C.UTF-8";

// `language` is a language tag ("zh-CN"). `messages` is the messages locale the environment
// gives, nothing when it names a locale this system lacks (the process then runs in C);
// `all_set` tells whether LC_ALL is set. LANGUAGE picks the catalogs, but gettext reads it only
// under a messages locale other than C: one is supplied where the environment gives none.
std::vector<EnvSetting> engine_language_environment(std::string_view language, const std::optional<std::string>& messages,
                                                    bool all_set);

// Sets them in this process, which takes its locale from the environment on the way. Call before
// any other thread runs (the environment is not thread-safe) and before the engine starts.
void use_engine_language(std::string_view language);

}  // namespace vexa::platform
