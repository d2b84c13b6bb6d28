#pragma once
// The web engine takes the language of its own texts (form validation bubbles, context menus)
// from the process locale through gettext, not from a web view's preferred languages. These are
// the environment settings that make it use the page's language whatever the system's locale;
// the engine's processes inherit them when they start, and the program's own translated texts
// (the C library's error texts, say) follow too.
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

// A locale every current system has in which gettext translates (it never does in C) and can
// write any language.
inline constexpr std::string_view TRANSLATING_LOCALE = "C.UTF-8";

// The locale the environment gives the process.
struct SystemLocale {
    bool loaded = false;   // false: it names a locale this system lacks, and the process runs in C
    std::string messages;  // the messages category
    bool utf8 = false;     // whether the character set is UTF-8 (texts in another one lose what it cannot write)
    bool all_set = false;  // whether LC_ALL is set, which overrides every category
};

// `language` is a language tag ("zh-CN"). LANGUAGE picks the catalogs, but gettext reads it only
// under a messages locale other than C, and writes in the locale's character set: C.UTF-8 is
// supplied for what the system's locale lacks.
std::vector<EnvSetting> engine_language_environment(std::string_view language, const SystemLocale& system);

// Sets them in this process, which takes its locale from the environment on the way. Call before
// any other thread runs (the environment is not thread-safe) and before the engine starts.
void use_engine_language(std::string_view language);

}  // namespace vexa::platform
