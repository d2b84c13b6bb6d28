/*
 * Checks Base64 against known pairs in both directions and that every non-canonical text is
 * refused.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

namespace vexa::platform {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, KnownAnswers) {
    // The last pair reaches the alphabet's final digits '+' and '/'.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(bytes(plain)), encoded);
        EXPECT_EQ(base64_decode(encoded), bytes(plain)) << encoded;
    }
}

// Covers wrong lengths, misplaced or extra padding, characters outside the alphabet, whitespace
// and nonzero leftover bits such as "Zh==" and "Zm9=".
TEST(Base64, OnlyTheCanonicalFormDecodes) {
    for (std::string_view text : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Z===", "====", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v",
                                  "Zh==", "Zm9=", "Zg=a", "Zm=v"})
        EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

}  // namespace
}  // namespace vexa::platform
