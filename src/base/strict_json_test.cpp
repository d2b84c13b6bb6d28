/*
 * Checks the strict parser against texts the library alone would accept, then the outermost mode
 * of the repeated-key check, then json_integer's kind and range checks over 0 to 65535.
 */
#include "base/strict_json.hpp"

#include <gtest/gtest.h>

namespace vexa::base {
namespace {

TEST(StrictJson, RefusesWhatTheLibraryWouldQuietlyAccept) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Form feed is not JSON white space and comments are not JSON. A lone surrogate escape is
    // refused by the library itself.
    const Case cases[] = {
        {R"({"a":1})", true},
        {" \t\r\n{\"a\":1} \t\r\n", true},
        {R"([{"a":1},{"a":2}])", true},
        {R"({"a":1,"a":1})", false},
        {R"({"a":{"b":1,"b":2}})", false},
        {R"([{"x":[{"k":1,"k":2}]}])", false},
        {"\xEF\xBB\xBF{}", false},
        {R"({"a":1} x)", false},
        {R"({"a":1}{})", false},
        {"\f{}", false},
        {R"({"a":1 /* c */})", false},
        {"", false},
        {R"("\ud800")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_strict_json(c.text).has_value(), c.valid) << c.text;
}

TEST(StrictJson, ARecordThatSkipsUnknownValuesRefusesRepeatsOnlyAmongItsOwnKeys) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Repeats inside nested values pass, and only the outer object's own keys at callback depth 1
    // count. A top-level array has no such keys.
    const Case cases[] = {
        {R"({"a":1,"a":1})", false},
        {R"({"x":{"a":1,"a":2},"port":9000})", true},
        {R"({"x":[{"k":1,"k":2}]})", true},
        {R"({"x":{"a":1},"x":{"b":2}})", false},
        {R"([{"a":1,"a":2}])", true},
        {"\xEF\xBB\xBF{}", false},
        {R"({"x":{"a":1,"a":2}} x)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_strict_json(c.text, RepeatedKeys::outermost).has_value(), c.valid) << c.text;
    }
}

TEST(StrictJson, IntegersHaveNoFractionAndStayInRange) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // -0 reads as the integer 0, while 1e2 is a float to the library and is refused like 1.0.
    const Case cases[] = {
        {"0", 0},       {"65535", 65535},      {"-0", 0},          {"65536", std::nullopt},
        {"-1", std::nullopt}, {"1.0", std::nullopt}, {"1e2", std::nullopt}, {"\"5\"", std::nullopt},
        {"true", std::nullopt}, {"18446744073709551615", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_integer(nlohmann::json::parse(c.text), 0, 65535), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace vexa::base
