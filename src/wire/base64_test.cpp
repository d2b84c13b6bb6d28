/*
 * Checks the strict base64 codec: the RFC vectors in both directions, the "+" and "/" alphabet,
 * refusal of every non-canonical text, a key-sized round trip, and round trips for every length
 * from 0 to 299.
 */
#include "wire/base64.hpp"

#include <gtest/gtest.h>

#include "wire/test_helpers.hpp"

namespace vexa::wire {
namespace {

TEST(Base64, EncodesTheRfcVectors) {
    // These vectors cover all three remainders of the length modulo 3: none, one byte ("=="), and
    // two bytes ("=").
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encode_base64(bytes_of(plain)), encoded);
        const auto decoded = decode_base64(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(text_of(*decoded), plain);
    }
}

TEST(Base64, UsesPlusAndSlash) {
    // 0xFBFF is 111110 111111 1111, padded to 111100, which gives 62 "+", 63 "/", 60 "8", then one
    // "=".
    EXPECT_EQ(encode_base64(testing::from_hex("fbff")), "+/8=");
    EXPECT_EQ(decode_base64("+/8="), testing::from_hex("fbff"));
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
    const char* refused[] = {
        "Zg",        // padding missing
        "Zg=",       // padding short
        "Zm8",       // padding missing
        "Zh==",      // non-zero trailing bits
        "Zm9=",      // non-zero trailing bits
        "Zg==Zg==",  // padding inside
        "Z===",      "====", "=Zg=",
        "Zm9v ",     " Zm9v", "Zm9\nv", "Zm9v\n",
        "Zm-v",      "Zm_v",  // URL-safe alphabet
        "Zm9v=",     "Zm9vYg=", "Zm9vY",
        "Zg\x80=",
    };
    // Each text must give nothing, not a partial result.
    for (const char* text : refused) EXPECT_FALSE(decode_base64(text)) << text;
}

TEST(Base64, ThirtyTwoByteKeysTakeFortyFourCharacters) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 1);
    const std::string text = encode_base64(key);
    // 32 bytes are 10 full groups of 3 plus 2 bytes, which makes 11 groups of 4 characters ending
    // in one "=".
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(decode_base64(text), key);
    // 43 characters is not a multiple of 4, so it is refused.
    EXPECT_FALSE(decode_base64(text.substr(0, 43)));
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    Bytes bytes;
    // The input grows by one byte per pass, covering every remainder. The values 255 − i (mod 256)
    // reach every byte value.
    for (int i = 0; i < 300; ++i) {
        const auto decoded = decode_base64(encode_base64(bytes));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, bytes);
        bytes.push_back(static_cast<std::uint8_t>(255 - i));
    }
}

}  // namespace
}  // namespace vexa::wire
