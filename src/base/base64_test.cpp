#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace vexa::base {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, KnownAnswers) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(encode_base64(bytes(plain)), encoded);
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
    for (const char* text : refused) EXPECT_FALSE(decode_base64(text).has_value()) << text;
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 300; ++i) {
        const std::string text = encode_base64(data);
        EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
        EXPECT_EQ(decode_base64(text), data);
        data.push_back(static_cast<std::uint8_t>(255 - i));
    }
}

}  // namespace
}  // namespace vexa::base
