/*
 * Builds and applies the environment that makes gettext translate the web engine's texts into the
 * page's language. use_engine_language reads the process locale into a SystemLocale,
 * engine_language_environment turns that and the tag into settings, and setenv writes them.
 * Reading the locale calls setlocale(LC_ALL, ""), so the process locale changes as a side effect.
 */
#include "platform/webkit/engine_language.hpp"

#include <langinfo.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace vexa::platform {

std::vector<EnvSetting> engine_language_environment(std::string_view language, const SystemLocale& system) {
    if (language.empty()) return {};
    std::string catalog(language);  // gettext spells "zh-CN" as "zh_CN"
    std::replace(catalog.begin(), catalog.end(), '-', '_');
    std::vector<EnvSetting> out{{"LANGUAGE", catalog}};
    const std::string translating(TRANSLATING_LOCALE);
    const bool translates = system.messages != "C" && system.messages != "POSIX";
    // Where the system's locale did not load every category is C, which C.UTF-8 only widens.
    if (!system.loaded || (system.all_set && !(translates && system.utf8))) {
        out.push_back({"LC_ALL", translating});
        return out;
    }
    if (!system.utf8) out.push_back({"LC_CTYPE", translating});
    if (!translates) out.push_back({"LC_MESSAGES", translating});
    return out;
}

void use_engine_language(std::string_view language) {
    SystemLocale system;
    const char* all = std::getenv("LC_ALL");
    system.all_set = all && *all;
    system.loaded = std::setlocale(LC_ALL, "") != nullptr;
    if (system.loaded) {
        system.messages = std::setlocale(LC_MESSAGES, nullptr);
        system.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    }
    for (const auto& setting : engine_language_environment(language, system))
        ::setenv(setting.name.c_str(), setting.value.c_str(), 1);
}

}  // namespace vexa::platform
