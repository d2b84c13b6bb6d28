/*
 * Converts bytes to and from standard Base64 text with '=' padding. Encoding takes three bytes at
 * a time as a 24-bit value split into four 6-bit digits; decoding reverses this through a table
 * built at compile time and accepts only the single canonical text for each byte string.
 */
#include "platform/base64.hpp"

#include <array>

namespace vexa::platform {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xff;

// Every byte outside the alphabet maps to INVALID, so one lookup both decodes a digit and rejects
// a foreign character such as '-' or a line feed.
constexpr std::array<std::uint8_t, 256> make_reverse() {
    std::array<std::uint8_t, 256> table{};
    table.fill(INVALID);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) table[static_cast<std::uint8_t>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto REVERSE = make_reverse();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // Trailing one byte: "f" (0x66) gives v = 0x660000, digits 25 and 32, so "Zg==".
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Padding is counted from the end only; an '=' anywhere earlier fails the table lookup.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t d = 0;
            if (k < digits) {
                d = REVERSE[static_cast<std::uint8_t>(text[i + k])];
                if (d == INVALID) return std::nullopt;
            } else if (text[i + k] != '=') {
                return std::nullopt;
            }
            v = (v << 6) | d;
        }
        // With two digits v holds 12 significant bits at its top: "Zg==" gives v = 0x660000 and
        // one byte 0x66, while "Zh==" gives 0x661000, whose nonzero low bits are refused below.
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (digits >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (digits == 4) out.push_back(static_cast<std::uint8_t>(v));
        // Bits that no output byte carries must be zero, so each byte string has one text.
        if ((digits == 2 && (v & 0xffff) != 0) || (digits == 3 && (v & 0xff) != 0)) return std::nullopt;
    }
    return out;
}

}  // namespace vexa::platform
