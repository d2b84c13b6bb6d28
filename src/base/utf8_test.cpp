#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::base {
namespace {

// "c2 80" -> {0xc2, 0x80}
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(Utf8, StrictValidation) {
    struct Case {
        const char* hex;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"00 41 7f", true},
        {"c2 80", true},                    // U+0080
        {"df bf", true},                    // U+07FF
        {"e0 a0 80", true},                 // U+0800
        {"ed 9f bf", true},                 // U+D7FF, last before the surrogates
        {"ee 80 80", true},                 // U+E000
        {"ef bf bf", true},                 // U+FFFF
        {"f0 90 80 80", true},              // U+10000
        {"f4 8f bf bf", true},              // U+10FFFF
        {"80", false},                      // lone continuation byte
        {"c0 af", false},                   // overlong "/"
        {"c1 bf", false},                   // overlong
        {"e0 9f bf", false},                // overlong three-byte form
        {"f0 8f bf bf", false},             // overlong four-byte form
        {"ed a0 80", false},                // U+D800, surrogate
        {"ed bf bf", false},                // U+DFFF, surrogate
        {"f4 90 80 80", false},             // above U+10FFFF
        {"f5 80 80 80", false},
        {"ff", false},
        {"c2", false},                      // truncated at the end
        {"e4 b8", false},
        {"f0 90 80", false},
        {"c2 41", false},                   // continuation missing
        {"e4 41 80", false},
        {"e4 b8 41", false},
        {"41 e4 b8 ad 41", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(std::span<const std::uint8_t>(from_hex(c.hex))), c.valid) << c.hex;
}

}  // namespace
}  // namespace vexa::base
