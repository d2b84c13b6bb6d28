#include "platform/webkit/engine_language.hpp"

#include <gtest/gtest.h>

namespace vexa::platform {
namespace {

TEST(EngineLanguage, LanguageAlwaysAndATranslatingLocaleWhereTheSystemGivesNone) {
    const EnvSetting language{"LANGUAGE", "zh_CN"};
    const EnvSetting messages{"LC_MESSAGES", "C.UTF-8"};
    const EnvSetting all{"LC_ALL", "C.UTF-8"};
    const struct {
        const char* what;
        std::optional<std::string> messages;
        bool all_set;
        std::vector<EnvSetting> settings;
    } cases[] = {
        {"a real locale", "de_DE.UTF-8", false, {language}},
        {"a real LC_ALL", "de_DE.UTF-8", true, {language}},
        {"C.UTF-8 translates", "C.UTF-8", false, {language}},
        {"C messages", "C", false, {language, messages}},
        {"POSIX messages", "POSIX", false, {language, messages}},
        {"LC_ALL=C holds the messages", "C", true, {language, all}},
        {"a locale the system lacks", std::nullopt, false, {language, all}},
        {"an LC_ALL the system lacks", std::nullopt, true, {language, all}},
    };
    for (const auto& c : cases) EXPECT_EQ(engine_language_environment("zh-CN", c.messages, c.all_set), c.settings) << c.what;
    EXPECT_EQ(engine_language_environment("", "C", false), std::vector<EnvSetting>{});
}

}  // namespace
}  // namespace vexa::platform
