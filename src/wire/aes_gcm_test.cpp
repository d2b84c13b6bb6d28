/*
 * Checks AesGcmKey against Wycheproof AES-GCM vectors with a 256-bit key, 96-bit nonce and 128-bit
 * tag. Valid vectors must seal to the listed ciphertext and tag. Every vector is opened into two
 * buffers, which must hold the message when the vector is valid and all zeros when it is not. A
 * last test checks that seal refuses a ciphertext buffer of the wrong size.
 */
#include "wire/aes_gcm.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "wire/test_helpers.hpp"

namespace vexa::wire {
namespace {

using testing::from_hex;

// Wycheproof AES-GCM, the groups this system uses: 256-bit key, 96-bit nonce, 128-bit tag.
TEST(AesGcm, WycheproofVectors) {
    VEXA_REQUIRE_WYCHEPROOF();
    const auto vectors = testing::wycheproof("aes_gcm_test.json");
    int checked = 0;
    for (const auto& group : vectors["testGroups"]) {
        // Only groups with these sizes fit the fixed key, nonce and tag spans used below.
        if (group["keySize"] != 256 || group["ivSize"] != 96 || group["tagSize"] != 128) continue;
        for (const auto& test : group["tests"]) {
            const auto id = test["tcId"].get<int>();
            const Bytes key = from_hex(test["key"].get<std::string>());
            const Bytes nonce = from_hex(test["iv"].get<std::string>());
            const Bytes aad = from_hex(test["aad"].get<std::string>());
            const Bytes msg = from_hex(test["msg"].get<std::string>());
            const Bytes ct = from_hex(test["ct"].get<std::string>());
            const Bytes tag = from_hex(test["tag"].get<std::string>());
            const bool valid = test["result"] == "valid";
            // A new key for each vector. The 32-byte span is sound because the group filter
            // requires keySize 256.
            AesGcmKey aes(std::span<const std::uint8_t, 32>(key.data(), 32));
            const GcmNonce nonce_span(nonce.data(), GCM_NONCE_LEN);

            // Only valid vectors give a ciphertext and tag that sealing must reproduce.
            if (valid) {
                Bytes sealed(msg.size());
                std::array<std::uint8_t, GCM_TAG_LEN> sealed_tag{};
                const std::array<ByteView, 1> parts{ByteView(msg)};
                ASSERT_TRUE(aes.seal(nonce_span, aad, parts, sealed, sealed_tag)) << id;
                EXPECT_EQ(sealed, ct) << id;
                EXPECT_EQ(Bytes(sealed_tag.begin(), sealed_tag.end()), tag) << id;
            }

            // Open into two buffers split in the middle, as frames split control and body.
            Bytes first(ct.size() / 2, 0xAA);
            // The second buffer takes the rest, so a 15-byte ciphertext splits 7 and 8, and an
            // empty one gives two empty buffers.
            Bytes second(ct.size() - first.size(), 0xAA);
            const std::array<std::span<std::uint8_t>, 2> out{std::span(first), std::span(second)};
            // Every vector is opened, invalid ones included, and must answer exactly its validity.
            const bool opened = aes.open(nonce_span, aad, ct, std::span<const std::uint8_t, 16>(tag.data(), 16), out);
            EXPECT_EQ(opened, valid) << id;
            if (valid) {
                EXPECT_EQ(testing::concat({first, second}), msg) << id;
            } else {
                // Nothing of the decryption is left behind when the tag does not match.
                EXPECT_TRUE(std::ranges::all_of(first, [](auto b) { return b == 0; })) << id;
                EXPECT_TRUE(std::ranges::all_of(second, [](auto b) { return b == 0; })) << id;
            }
            ++checked;
        }
    }
    // Pinning the count shows any change in the data file or the group filter.
    EXPECT_EQ(checked, 66);
}

TEST(AesGcm, RefusesMismatchedBufferSizes) {
    const Bytes key(32, 7);
    AesGcmKey aes(std::span<const std::uint8_t, 32>(key.data(), 32));
    const Bytes nonce(12, 0);
    const Bytes msg(10, 1);
    Bytes too_small(9);
    std::array<std::uint8_t, 16> tag{};
    const std::array<ByteView, 1> parts{ByteView(msg)};
    // A 10-byte message with a 9-byte ciphertext buffer must be refused before any encryption.
    EXPECT_FALSE(aes.seal(GcmNonce(nonce.data(), 12), {}, parts, too_small, tag));
}

}  // namespace
}  // namespace vexa::wire
