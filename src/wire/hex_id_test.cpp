/*
 * Tests that the id check accepts only exactly 32 lower-case hex digits, and that random ids spell
 * the drawn bytes in order.
 */
#include "platform/random.hpp"
#include "wire/hex_id.hpp"

#include <gtest/gtest.h>

namespace vexa::wire {
namespace {

TEST(HexId, AcceptsOnlyThirtyTwoLowerCaseHexDigits) {
    const std::string good = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(is_hex_id(good));
    EXPECT_FALSE(is_hex_id(good.substr(1)));
    EXPECT_FALSE(is_hex_id(good + "0"));
    EXPECT_FALSE(is_hex_id(""));
    for (const char bad : {'A', 'F', 'g', ' ', '\0', '-'}) {
        std::string id = good;
        // Position 17 lies inside the id, so only the character class, not the length, can make it
        // fail.
        id[17] = bad;
        EXPECT_FALSE(is_hex_id(id)) << static_cast<int>(bad);
    }
}

TEST(HexId, RandomIdSpellsTheDrawnBytes) {
    base::ScriptedRandom random;
    random.push({0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x9a});
    const std::string id = random_hex_id(random);
    EXPECT_EQ(id, "00017f80abcdefff102030405060709a");
    // Real system randomness must also always yield well-formed ids.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(is_hex_id(random_hex_id(platform::system_random())));
}

}  // namespace
}  // namespace vexa::wire
