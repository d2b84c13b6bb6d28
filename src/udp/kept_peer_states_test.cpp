/*
 * Checks the retired key-id filter: it finds nothing before any retirement, finds every one of
 * 10,000 added pairs, and finds at most 10 of 100,000 pairs that were never added.
 */
#include "udp/kept_peer_states.hpp"

#include <gtest/gtest.h>

namespace vexa::udp {
namespace {

TEST(RetiredKeyIds, FindsEveryPairItWasGivenAndSeldomAnyOther) {
    RetiredKeyIds retired;
    // Spreads a 32-bit number over the four bytes of a key id, most significant byte first; for
    // example, 258 gives {0, 0, 1, 2}.
    const auto ids = [](std::uint32_t n) {
        return wire::KeyId{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    };
    EXPECT_FALSE(retired.contains(ids(1), ids(2)));
    constexpr std::uint32_t added = 10000;
    for (std::uint32_t n = 0; n < added; ++n) retired.add(ids(n), ids(n * 7 + 1));
    for (std::uint32_t n = 0; n < added; ++n) ASSERT_TRUE(retired.contains(ids(n), ids(n * 7 + 1))) << n;
    int found = 0;
    for (std::uint32_t n = added; n < added + 100000; ++n) found += retired.contains(ids(n), ids(n * 7 + 1));
    EXPECT_LE(found, 10) << "pairs never retired that would be refused";
}

}  // namespace
}  // namespace vexa::udp
