/*
 * Checks engine_language_environment case by case against a table of system locales, each with the
 * settings it must yield for the tag "zh-CN", and checks that an empty tag yields nothing.
 */
#include "platform/webkit/engine_language.hpp"

#include <gtest/gtest.h>

namespace vexa::platform {
namespace {

TEST(EngineLanguage, LanguageAlwaysAndATranslatingLocaleForWhatTheSystemLacks) {
    const EnvSetting language{"LANGUAGE", "zh_CN"};
    const EnvSetting messages{"LC_MESSAGES", "C.UTF-8"};
    const EnvSetting ctype{"LC_CTYPE", "C.UTF-8"};
    const EnvSetting all{"LC_ALL", "C.UTF-8"};
    // Each SystemLocale is written in field order: loaded, messages, utf8, all_set. The settings
    // are compared as ordered vectors, so LC_CTYPE must come before LC_MESSAGES.
    const struct {
        const char* what;
        SystemLocale system;
        std::vector<EnvSetting> settings;
    } cases[] = {
        {"a real UTF-8 locale", {true, "de_DE.UTF-8", true, false}, {language}},
        {"the same from LC_ALL", {true, "de_DE.UTF-8", true, true}, {language}},
        {"C.UTF-8 translates", {true, "C.UTF-8", true, false}, {language}},
        {"C: texts could neither be chosen nor written", {true, "C", false, false}, {language, ctype, messages}},
        {"POSIX", {true, "POSIX", false, false}, {language, ctype, messages}},
        {"C messages in a UTF-8 locale", {true, "C", true, false}, {language, messages}},
        {"a locale of another character set", {true, "de_DE.ISO-8859-1", false, false}, {language, ctype}},
        {"LC_ALL=C holds every category", {true, "C", false, true}, {language, all}},
        {"an LC_ALL of another character set", {true, "de_DE.ISO-8859-1", false, true}, {language, all}},
        {"a locale the system lacks", {false, "", false, false}, {language, all}},
        {"an LC_ALL the system lacks", {false, "", false, true}, {language, all}},
    };
    // The tag's hyphen becomes an underscore, so every case starts with LANGUAGE=zh_CN; on a
    // mismatch the case's description is printed.
    for (const auto& c : cases) EXPECT_EQ(engine_language_environment("zh-CN", c.system), c.settings) << c.what;
    EXPECT_EQ(engine_language_environment("", {true, "C", false, false}), std::vector<EnvSetting>{});
}

}  // namespace
}  // namespace vexa::platform
