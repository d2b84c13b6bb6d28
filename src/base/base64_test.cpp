/*
 * Tests the base64 functions against known answers, against texts that are not in canonical form,
 * on every length from 0 to 299, and on every three-part split of one buffer.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace vexa::base {
namespace {

// The bytes of a string, each char taken as its byte value.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, KnownAnswers) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(encode_base64(bytes(plain)), encoded);
        // Each answer is checked in both directions, and a failure prints the encoded text.
        EXPECT_EQ(decode_base64(encoded), bytes(plain)) << encoded;
    }
}

TEST(Base64, OnlyTheCanonicalFormDecodes) {
    const char* refused[] = {
        "Zg", "Zg=", "Zm8", "Zm9",            // padding missing or short
        "Zh==", "Zm9=",                       // non-zero trailing bits
        "Zg==Zg==", "Z===", "====", "=Zg=",   // padding inside or alone
        "Zg=a", "Zm=v",
        "Zm9v ", " Zm9v", "Zm9\nv", "Zm9v\n",  // white space
        "Zm-v", "Zm_v",                       // URL-safe alphabet
        "Zm9v=", "Zm9vYg=", "Zm9vY",
        "Zg\x80=",
    };
    // Each text must give no value at all, not an empty or partial one.
    for (const char* text : refused) EXPECT_FALSE(decode_base64(text).has_value()) << text;
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 300; ++i) {
        const std::string text = encode_base64(data);
        // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
        EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
        EXPECT_EQ(decode_base64(text), data);
        // The bytes run from 255 down to 0 and then wrap, so every byte value appears.
        data.push_back(static_cast<std::uint8_t>(255 - i));
    }
}

// A group of three bytes may straddle a part's end, or two: every split into three parts, empty
// ones included, gives the text of the whole.
TEST(Base64, PartsEncodeAsTheirWhole) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 11; ++i) data.push_back(static_cast<std::uint8_t>(0xF7 - 37 * i));
    for (std::size_t size = 0; size <= data.size(); ++size) {
        const std::span<const std::uint8_t> whole(data.data(), size);
        const std::string expected = encode_base64(whole);
        for (std::size_t a = 0; a <= size; ++a) {
            for (std::size_t b = a; b <= size; ++b) {
                // The parts are [0, a), [a, b) and [b, size), so an empty first, middle or last
                // part each occurs.
                const std::array<std::span<const std::uint8_t>, 3> parts{whole.first(a), whole.subspan(a, b - a),
                                                                         whole.subspan(b)};
                EXPECT_EQ(encode_base64(parts), expected) << size << " split at " << a << " and " << b;
            }
        }
    }
    // No parts at all give empty text.
    EXPECT_EQ(encode_base64(std::span<const std::span<const std::uint8_t>>{}), "");
}

}  // namespace
}  // namespace vexa::base
