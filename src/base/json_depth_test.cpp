#include "base/json_depth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexa::base {
namespace {

TEST(JsonDepth, CountsNestingOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::size_t max;
        bool within;
    };
    const std::vector<Case> cases = {
        {"7", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {R"({"a":[{"b":[]}]})", 4, true},
        {R"({"a":[{"b":[]}]})", 3, false},
        {R"([[],[],[]])", 2, true},                  // siblings do not add up
        {R"(["[[[[", "{{{{"])", 1, true},             // brackets in strings
        {R"(["\"[[[[", "\\", [[]]])", 3, true},        // escaped quotes and backslashes stay inside
        {R"(["\\"] [[[)", 2, false},                   // a string that ends in a backslash pair
        {"]]]][[", 2, true},                          // closing first cannot go below zero
    };
    for (const auto& c : cases) EXPECT_EQ(json_depth_within(c.text, c.max), c.within) << c.text << " / " << c.max;
}

}  // namespace
}  // namespace vexa::base
