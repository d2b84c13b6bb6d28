#include "base/base64.hpp"

#include <openssl/crypto.h>

#include <array>

namespace vexa::base {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t NOT_BASE64 = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(NOT_BASE64);
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
    return table;
}

constexpr auto DECODE = make_decode_table();

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    // Sized once and written by index: frames of up to 69 KiB cross the bridge this way.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        o[0] = ALPHABET[v >> 18];
        o[1] = ALPHABET[(v >> 12) & 63];
        o[2] = ALPHABET[(v >> 6) & 63];
        o[3] = ALPHABET[v & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        o[0] = ALPHABET[v >> 18];
        o[1] = ALPHABET[(v >> 12) & 63];
        if (left == 2) o[2] = ALPHABET[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    const auto refuse = [&out]() -> std::optional<std::vector<std::uint8_t>> {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    };
    const std::size_t data_chars = text.size() - padding;
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        const std::uint8_t v = DECODE[static_cast<unsigned char>(text[i])];
        if (v == NOT_BASE64) return refuse();
        acc = (acc << 6) | v;
        if (i % 4 == 3) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
        }
    }
    // The last quantum: two characters carry one byte and four spare bits, three carry two bytes
    // and two spare bits; spare bits must be zero for the text to be canonical.
    if (padding == 2) {
        if ((acc & 0x0F) != 0) return refuse();
        out.push_back(static_cast<std::uint8_t>(acc >> 4));
    } else if (padding == 1) {
        if ((acc & 0x03) != 0) return refuse();
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
    }
    return out;
}

}  // namespace vexa::base
