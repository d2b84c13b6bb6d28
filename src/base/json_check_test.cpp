/*
 * Checks is_json_object_text against a table of accepted and refused texts, comparing each verdict
 * with the nlohmann parser's. It also tries nesting far deeper than a recursive reader would take.
 */
#include "base/json_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vexa::base {
namespace {

TEST(JsonCheck, ObjectTextsAsAParserReadsThem) {
    // The number cases cover both ends of the range: the largest double and values that read as
    // zero pass, while values past the largest double fail.
    const std::pair<std::string, bool> cases[] = {
        {"{}", true},
        {" \t\r\n{}\n ", true},
        {R"({"a":1,"b":[true,false,null,-0.5e+3,1E9,0],"c":{"d":"\u00e9\ud83d\ude00\n\"\\\/"}})", true},
        {R"({"a":[[[[[]]]]],"":{}})", true},
        {R"({"a":1,"a":2})", true},
        {"{\"\xe6\xa3\x8b\":\"\xe5\xb1\x80\"}", true},
        {"", false},
        {"[]", false},
        {"1", false},
        {R"("{}")", false},
        {"null", false},
        {"{", false},
        {"{}}", false},
        {"{} {}", false},
        {"\xEF\xBB\xBF{}", false},
        {"\x0b{}", false},
        {R"({"a"})", false},
        {R"({"a":})", false},
        {R"({"a":1,})", false},
        {R"({,"a":1})", false},
        {R"({"a":[1,]})", false},
        {R"({"a":[1 2]})", false},
        {R"({a:1})", false},
        {R"({'a':1})", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":.5})", false},
        {R"({"a":1e})", false},
        {R"({"a":+1})", false},
        {R"({"a":-})", false},
        {R"({"a":tru})", false},
        {R"({"a":NaN})", false},
        {R"({"a":1e308,"b":-1.7976931348623157e308,"c":1e-400,"d":-0.0001e-400,"e":123456789012345678901234567890})",
         true},
        {R"({"a":1e400})", false},
        {R"({"a":-2.5e301912})", false},
        {R"({"a":1.8e308})", false},
        {R"({"a":0.00018e312})", false},
        {R"({"a":"\x"})", false},
        {R"({"a":"\u12G4"})", false},
        {R"({"a":"\ud800"})", false},
        {R"({"a":"\udc00"})", false},
        {R"({"a":"\ud800\u0041"})", false},
        {"{\"a\":\"line\nbreak\"}", false},
        {"{\"a\":\"tab\there\"}", false},
        {R"({"a":"unclosed})", false},
        {std::string("{\"a\":1}\0", 8), false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(is_json_object_text(text), expected) << text;
        // The same verdict as a full parser's (which stops reading at a NUL byte).
        if (text.find('\0') != std::string::npos) continue;
        const auto first = text.find_first_not_of(" \t\r\n");
        // The library skips a byte-order mark and accepts any JSON value, so the comparison
        // refuses the mark and requires { as the first non-space character.
        const bool parser = !text.starts_with("\xEF\xBB\xBF") && nlohmann::json::accept(text) &&
                            first != std::string::npos && text[first] == '{';
        EXPECT_EQ(parser, expected) << text;
    }
}

TEST(JsonCheck, DeepNestingNeedsNoStack) {
    const std::size_t depth = 200000;
    // 200000 arrays nested inside one object, one stack entry per level.
    const std::string deep = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_TRUE(is_json_object_text(deep));
    // Dropping the final ]} and adding } leaves the outermost array to be closed by a brace, which
    // must fail.
    EXPECT_FALSE(is_json_object_text(deep.substr(0, deep.size() - 2) + "}"));
}

}  // namespace
}  // namespace vexa::base
