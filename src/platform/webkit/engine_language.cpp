#include "platform/webkit/engine_language.hpp"

#include <clocale>
#include <cstdlib>

#include <algorithm>

namespace vexa::platform {

std::vector<EnvSetting> engine_language_environment(std::string_view language, const std::optional<std::string>& messages,
                                                    bool all_set) {
    if (language.empty()) return {};
    std::string catalog(language);  // gettext spells "zh-CN" as "zh_CN"
    std::replace(catalog.begin(), catalog.end(), '-', '_');
    std::vector<EnvSetting> out{{"LANGUAGE", catalog}};
    // Where the system's locale did not load, every category is C: C.UTF-8 differs only in its
    // character set. Otherwise only the messages change, unless LC_ALL holds them.
    if (!messages) out.push_back({"LC_ALL", std::string(TRANSLATING_LOCALE)});
    else if (*messages == "C" || *messages == "POSIX")
        out.push_back({all_set ? "LC_ALL" : "LC_MESSAGES", std::string(TRANSLATING_LOCALE)});
    return out;
}

void use_engine_language(std::string_view language) {
    const char* all = std::getenv("LC_ALL");
    std::optional<std::string> messages;
    if (std::setlocale(LC_ALL, "")) messages = std::setlocale(LC_MESSAGES, nullptr);
    for (const auto& setting : engine_language_environment(language, messages, all && *all))
        ::setenv(setting.name.c_str(), setting.value.c_str(), 1);
}

}  // namespace vexa::platform
