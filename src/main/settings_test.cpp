/*
 * Tests the settings record end to end. It covers the defaults and their JSON, exact key lookup,
 * and a table of parse inputs that load or fail. It also covers the writer's escaping and round
 * trip, the configure argument reader, a table of normalise inputs, and loading from files in a
 * temporary directory.
 */
#include "main/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "main/bridge_texts.hpp"
#include "platform/temp_dir.hpp"

namespace vexa::main {
namespace {

// Defaults with one change applied, so each case states only what differs.
Settings with(auto change) {
    Settings s = default_settings();
    change(s);
    return s;
}

TEST(Settings, DefaultsAndTheirJson) {
    const Settings s = default_settings();
    EXPECT_EQ(s.port, 8888);
    EXPECT_EQ(s.transport, "TCP");
    EXPECT_EQ(s.nickname, "");
    EXPECT_TRUE(s.sound && s.motion);
    // The writer's output for the defaults is checked byte for byte: fields in declaration order,
    // no blanks.
    EXPECT_EQ(settings_to_json(s), R"({"host":")" + std::string(DEFAULT_SERVER_HOST) +
                                       R"(","port":8888,"transport":"TCP","nickname":"","sound":true,"motion":true,)"
                                       R"("version":"0.9.6","platform":"WINDOWS"})");
}

TEST(Settings, FieldIndexIsExact) {
    EXPECT_EQ(settings_field_index("host"), 0);
    EXPECT_EQ(settings_field_index("platform"), 7);
    EXPECT_EQ(settings_field_index("Host"), std::nullopt);
    // A trailing blank is not trimmed before lookup.
    EXPECT_EQ(settings_field_index("host "), std::nullopt);
}

struct ParseCase {
    const char* name;
    std::string text;
    std::optional<Settings> expected;  // nothing: the text is invalid
};

// Port zero and any given version and platform load here; only normalise or load rejects or
// overrides them.
TEST(Settings, ParseTable) {
    const Settings defaults = default_settings();
    // Cases with a value must parse to exactly that record; cases with nothing must fail, whatever
    // the error text.
    const ParseCase cases[] = {
        {"empty object", "{}", defaults},
        {"empty array", "[]", defaults},
        {"blanks around", " \t\r\n{} \n", defaults},
        {"only port", R"({"port":9000})", with([](Settings& s) { s.port = 9000; })},
        {"highest port", R"({"port":65535})", with([](Settings& s) { s.port = 65535; })},
        {"port zero loads", R"({"port":0,"host":""})", with([](Settings& s) { s.port = 0, s.host = ""; })},
        {"key in other case ignored", R"({"Host":"x"})", defaults},
        {"unknown nested value skipped",
         R"({"a":{"host":"inner","b":[1,{"port":5}]},"nickname":"n","z":[[]]})",
         with([](Settings& s) { s.nickname = "n"; })},
        {"version and platform read as given", R"({"version":"1","platform":"LINUX"})",
         with([](Settings& s) { s.version = "1", s.platform = "LINUX"; })},
        {"array of two", R"(["h",1])", with([](Settings& s) { s.host = "h", s.port = 1; })},
        {"array of eight", R"(["h",2,"HTTP","n",false,false,"v","p"])",
         Settings{"h", 2, "HTTP", "n", false, false, "v", "p"}},
        {"escaped text", R"({"nickname":"a\"b\\c\n\u0001中"})",
         with([](Settings& s) { s.nickname = "a\"b\\c\n\x01中"; })},
        {"empty text", "", std::nullopt},
        {"only blanks", "  \n", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"text after the object", "{} x", std::nullopt},
        {"second object", "{}{}", std::nullopt},
        {"not an object", "\"{}\"", std::nullopt},
        {"port too large", R"({"port":65536})", std::nullopt},
        {"negative port", R"({"port":-1})", std::nullopt},
        {"fractional port", R"({"port":8888.0})", std::nullopt},
        {"exponent port", R"({"port":1e3})", std::nullopt},
        {"port as text", R"({"port":"8888"})", std::nullopt},
        {"huge port", R"({"port":123456789012345678901234567890})", std::nullopt},
        {"repeated key", R"({"host":"a","host":"a"})", std::nullopt},
        {"repeated unknown key", R"({"x":1,"x":1})", std::nullopt},
        {"repeated key deep in a skipped value", R"({"x":{"a":1,"a":2},"port":9000})",
         with([](Settings& s) { s.port = 9000; })},
        {"repeated key deeper in a skipped value", R"({"x":[{"k":1,"k":2}]})", defaults},
        {"repeated skipped key", R"({"x":{"a":1},"x":{"a":1}})", std::nullopt},
        {"null nickname", R"({"nickname":null})", std::nullopt},
        {"number for a text", R"({"host":1})", std::nullopt},
        {"text for a bool", R"({"sound":"true"})", std::nullopt},
        {"object for a known key", R"({"host":{}})", std::nullopt},
        {"array element of wrong type", R"([1])", std::nullopt},
        {"nine elements", R"(["h",1,"TCP","n",true,true,"v","p",0])", std::nullopt},
        {"nested array in array form", R"([[]])", std::nullopt},
        {"unclosed", R"({"host":"a")", std::nullopt},
        {"invalid UTF-8", "{\"host\":\"\xff\"}", std::nullopt},
        {"ignored value must be JSON", R"({"x":tru})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_settings(c.text);
        if (c.expected) {
            // ASSERT ends the test, so a failed parse is never dereferenced.
            ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.expected) << c.name;
        } else {
            EXPECT_FALSE(parsed.has_value()) << c.name;
        }
    }
}

TEST(Settings, WriterEscapesAndRoundTrips) {
    // The nickname holds every escape the writer knows plus two raw control bytes and non-ASCII
    // text.
    const Settings s{"h\\ost", 1, "HTTPS", "\"\\\n\b\f\r\t\x01\x1f 中文", false, true, "0.9.6", "WINDOWS"};
    const std::string text = settings_to_json(s);
    EXPECT_NE(text.find(R"("nickname":"\"\\\n\b\f\r\t\u0001\u001f 中文")"), std::string::npos) << text;
    EXPECT_EQ(text.find(' ', 0), text.find("\\u001f ") + 6) << "no blanks outside texts";
    const auto back = parse_settings(text);
    ASSERT_TRUE(back.has_value());
    // Parsing the written text gives back an equal record.
    EXPECT_EQ(*back, s);
}

TEST(Settings, ReadSettingsArg) {
    // A missing or non-string argument gives the reader's own error; a string that does not parse
    // gives the format error.
    EXPECT_EQ(read_settings_arg(nlohmann::json::array()).error(), ARG_INVALID);
    EXPECT_EQ(read_settings_arg(nlohmann::json::array({1})).error(), ARG_INVALID);
    EXPECT_EQ(read_settings_arg(nlohmann::json::array({"{\"port\":65536}"})).error(), ARG_FORMAT_INVALID);
    // Extra arguments after the first are ignored.
    EXPECT_EQ(read_settings_arg(nlohmann::json::array({"{\"port\":7}", 5}))->port, 7);
}

struct NormaliseCase {
    const char* name;
    Settings input;
    std::optional<Settings> expected;  // nothing: "服务器设置无效"
};

TEST(Settings, NormaliseTable) {
    // Builds defaults with only the host replaced.
    const auto host = [](std::string h) { return with([&](Settings& s) { s.host = h; }); };
    // Trimming removes ASCII and wider Unicode blanks, such as ideographic and no-break spaces, at
    // both ends; the same blanks inside the host are refused.
    const NormaliseCase cases[] = {
        {"defaults pass", default_settings(), default_settings()},
        {"blanks trimmed", host(" \t\u3000a.example\u00a0\n"), host("a.example")},
        {"version and platform forced", with([](Settings& s) { s.version = "9", s.platform = "X"; }), default_settings()},
        {"nickname cut to 32 characters", with([](Settings& s) { s.nickname = std::string(40, 'n'); }),
         with([](Settings& s) { s.nickname = std::string(32, 'n'); })},
        {"nickname counted in characters", with([](Settings& s) {
             for (int i = 0; i < 33; ++i) s.nickname += "中";
         }),
         with([](Settings& s) {
             for (int i = 0; i < 32; ++i) s.nickname += "中";
         })},
        {"longest host", host(std::string(253, 'h')), host(std::string(253, 'h'))},
        {"host too long", host(std::string(254, 'h')), std::nullopt},
        {"empty host", host(""), std::nullopt},
        {"only blanks", host(" \u2003 "), std::nullopt},
        {"inner blank", host("a b"), std::nullopt},
        {"inner wide blank", host("a\u3000b"), std::nullopt},
        {"slash", host("a/b"), std::nullopt},
        {"at sign", host("u@h"), std::nullopt},
        {"hash", host("h#"), std::nullopt},
        {"question mark", host("h?"), std::nullopt},
        {"backslash", host("h\\"), std::nullopt},
        {"port zero", with([](Settings& s) { s.port = 0; }), std::nullopt},
        {"lower-case transport", with([](Settings& s) { s.transport = "tcp"; }), std::nullopt},
        {"HTTPS transport", with([](Settings& s) { s.transport = "HTTPS"; }), with([](Settings& s) { s.transport = "HTTPS"; })},
    };
    for (const auto& c : cases) {
        // Each input is copied in, since normalise_settings takes its record by value.
        const auto out = normalise_settings(c.input);
        if (c.expected) {
            ASSERT_TRUE(out.has_value()) << c.name;
            EXPECT_EQ(*out, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(out.has_value()) << c.name;
            // Every failure gives the same error text.
            EXPECT_EQ(out.error(), SERVER_SETTINGS_INVALID) << c.name;
        }
    }
}

// Fixture that writes settings texts to settings.json in a temporary directory.
class SettingsFile : public ::testing::Test {
protected:
    // Writes in binary so the file holds exactly the given bytes, with no line-end translation.
    std::filesystem::path write(std::string_view text) {
        const auto path = dir_ / "settings.json";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Each test gets its own temporary directory.
    platform::TempDir dir_;
};

TEST_F(SettingsFile, LoadForcesVersionAndPlatformAndLeavesTheFile) {
    const std::string text = R"({"port":9,"version":"1.0","platform":"MAC"})";
    const auto path = write(text);
    const Settings s = load_settings(path);
    EXPECT_EQ(s.port, 9);
    // Values read from the file are overridden by the program's own version and platform.
    EXPECT_EQ(s.version, "0.9.6");
    EXPECT_EQ(s.platform, "WINDOWS");
    std::ifstream in(path, std::ios::binary);
    // Loading only reads: the file still holds the original text.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

// Three ways the read or parse can fail, each ending in plain defaults.
TEST_F(SettingsFile, MissingInvalidOrUnreadableGivesDefaults) {
    EXPECT_EQ(load_settings(dir_ / "absent.json"), default_settings());
    // Trailing text makes the whole file invalid, so not even its port survives.
    EXPECT_EQ(load_settings(write("{\"port\":1} trailing")), default_settings());
    EXPECT_EQ(load_settings(dir_.path()), default_settings()) << "a directory";
}

}  // namespace
}  // namespace vexa::main
