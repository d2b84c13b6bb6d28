/*
 * Tests the placeholder filling, the bridge token and prepare_setup in a temporary directory with
 * scripted randomness: which directory is chosen, that it is created, when setup fails, and what
 * the filled script holds.
 */
#include "main/setup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "main/init_script.hpp"
#include "platform/random.hpp"
#include "platform/temp_dir.hpp"

namespace vexa::main {
namespace {

// The settings text itself contains both placeholder names; the expected output shows that text
// inserted untouched, so placeholders are never replaced a second time. Settings go in raw and the
// token goes in quoted.
TEST(InitScript, BothPlaceholdersFilledInOnePass) {
    const std::string settings = R"({"nickname":"__VEXA_BRIDGE_TOKEN__ and __VEXA_SETTINGS__"})";
    const std::string filled = fill_init_script("a=__VEXA_SETTINGS__;b=__VEXA_BRIDGE_TOKEN__;c=__VEXA_SETTINGS__", settings, "tok");
    EXPECT_EQ(filled, "a=" + settings + ";b=\"tok\";c=" + settings);
}

// Checks the shipped script: no "__VEXA_" text is left, and the token and the settings land in
// their assignments.
TEST(InitScript, TheShippedScriptHasBothPlaceholders) {
    const std::string filled = fill_init_script(INIT_SCRIPT, "{\"s\":1}", "T");
    EXPECT_EQ(filled.find("__VEXA_"), std::string::npos);
    EXPECT_NE(filled.find("const token = \"T\";"), std::string::npos);
    EXPECT_NE(filled.find("let settings = {\"s\":1};"), std::string::npos);
}

// Scripted bytes give a fixed 44-character result; the last check only needs two system-random
// tokens to differ.
TEST(BridgeToken, FortyFourCharactersOfStandardBase64) {
    base::ScriptedRandom random;
    random.push(std::vector<std::uint8_t>(32, 0xfb));
    const std::string token = make_bridge_token(random);
    EXPECT_EQ(token.size(), 44u);
    EXPECT_EQ(token, "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=");
    EXPECT_NE(make_bridge_token(platform::system_random()), make_bridge_token(platform::system_random()));
}

class Setup : public ::testing::Test {
protected:
    // A fake environment that answers only the configuration directory variable and reports every
    // other name as unset.
    EnvReader env(std::optional<std::string> dir) {
        return [dir](const char* name) { return std::string(name) == CONFIG_DIR_ENV ? dir : std::nullopt; };
    }
    platform::TempDir temp_;
    // Declared after temp_, so it is initialised from a directory that already exists.
    const std::filesystem::path& root_ = temp_.path();
    base::ScriptedRandom random_;
};

TEST_F(Setup, VariableChoosesTheDirectoryAndItsParentsAreMade) {
    const auto dir = root_ / "a" / "b";
    // A stray file in the root must not matter, because the variable points two levels below it.
    std::ofstream(root_ / "unused.json") << "x";
    const auto plan = prepare_setup(env(dir.string()), root_ / "appdata", random_);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->config_dir, dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // When the variable chooses the directory, the app-data folder is resolved but never created.
    EXPECT_FALSE(std::filesystem::exists(root_ / "appdata"));
    EXPECT_EQ(plan->settings_path, dir / "settings.json");
    EXPECT_FALSE(std::filesystem::exists(plan->settings_path)) << "start-up writes no settings";
    EXPECT_EQ(plan->init_script.find("__VEXA_"), std::string::npos);
    EXPECT_NE(plan->init_script.find("\"" + plan->bridge_token + "\""), std::string::npos);
    EXPECT_NE(plan->init_script.find(settings_to_json(default_settings())), std::string::npos);
}

TEST_F(Setup, WithoutTheVariableTheAppDataFolderIsUsed) {
    const auto plan = prepare_setup(env(std::nullopt), root_ / "config" / "tech.orvane.vexaroom", random_);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->config_dir, root_ / "config" / "tech.orvane.vexaroom");
    EXPECT_TRUE(std::filesystem::is_directory(plan->config_dir));
}

TEST_F(Setup, FailsWhenTheAppDataFolderIsUnknownOrTheDirectoryCannotBeMade) {
    // An unknown app-data folder fails setup even though the variable names a usable directory.
    EXPECT_FALSE(prepare_setup(env((root_ / "x").string()), std::unexpected("no home"), random_).has_value());
    std::ofstream(root_ / "file") << "x";
    // The parent is a regular file, so creating the directories fails with a non-empty message.
    const auto blocked = prepare_setup(env((root_ / "file" / "sub").string()), root_ / "appdata", random_);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_FALSE(blocked.error().empty());
}

TEST_F(Setup, LoadedSettingsAreForcedButValidatedNoFurther) {
    // Empty host and zero port are kept as loaded, while the version and the platform are
    // replaced.
    std::ofstream(root_ / "settings.json") << R"({"host":"","port":0,"version":"1","platform":"X"})";
    const auto plan = prepare_setup(env(root_.string()), root_ / "appdata", random_);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->settings.host, "");
    EXPECT_EQ(plan->settings.port, 0);
    EXPECT_EQ(plan->settings.version, "0.9.6");
    EXPECT_EQ(plan->settings.platform, "WINDOWS");
}

}  // namespace
}  // namespace vexa::main
