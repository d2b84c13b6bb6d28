#include "base/base64.hpp"

#include <openssl/crypto.h>

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// The two characters of every 12-bit value: two lookups per three bytes instead of four.
constexpr std::array<std::array<char, 2>, 4096> make_pair_table() {
    std::array<std::array<char, 2>, 4096> table{};
    for (std::size_t v = 0; v < table.size(); ++v) table[v] = {ALPHABET[v >> 6], ALPHABET[v & 63]};
    return table;
}

constexpr auto PAIRS = make_pair_table();

#if defined(__x86_64__) || defined(__i386__)
// Sixteen characters from each twelve bytes, while sixteen remain to be read (the load takes
// sixteen); returns where it stopped reading and moves `out` on. A shuffle gives each 32-bit lane
// one group of three bytes, two multiplications move its four 6-bit values into the lane's four
// bytes, and a 16-entry table adds to each value the offset of its part of the alphabet.
__attribute__((target("ssse3"))) const std::uint8_t* encode_groups_ssse3(const std::uint8_t* in,
                                                                         const std::uint8_t* end, char*& out) {
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    for (; end - in >= 16; in += 12, out += 16) {
        const __m128i lanes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), spread);
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(lanes, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(lanes, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(high, low);
        // 0-25 take table entry 13, 26-51 entry 0, 52-61 entries 1-10, 62 entry 11, 63 entry 12.
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13));
        const __m128i entry = _mm_or_si128(_mm_subs_epu8(values, _mm_set1_epi8(51)), upper);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(_mm_shuffle_epi8(offsets, entry), values));
    }
    return in;
}

bool has_ssse3() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}
#endif

// Writes the four characters of each whole group of three bytes in [in, in + size), size a
// multiple of three; returns the end of what it wrote. Locals only: stores through a char pointer
// may alias anything, and the loop should not read its bounds back after each one.
char* encode_groups(const std::uint8_t* in, std::size_t size, char* out) {
    const std::uint8_t* const end = in + size;
#if defined(__x86_64__) || defined(__i386__)
    if (has_ssse3()) in = encode_groups_ssse3(in, end, out);
#endif
    // Two groups at a time from one 8-byte load, while 8 bytes remain to be read.
    for (; end - in >= 8; in += 6, out += 8) {
        std::uint64_t word;
        std::memcpy(&word, in, 8);
        const std::uint64_t v = std::endian::native == std::endian::little ? std::byteswap(word) : word;
        std::memcpy(out, PAIRS[v >> 52].data(), 2);
        std::memcpy(out + 2, PAIRS[(v >> 40) & 0xFFF].data(), 2);
        std::memcpy(out + 4, PAIRS[(v >> 28) & 0xFFF].data(), 2);
        std::memcpy(out + 6, PAIRS[(v >> 16) & 0xFFF].data(), 2);
    }
    for (; in != end; in += 3, out += 4) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        std::memcpy(out, PAIRS[v >> 12].data(), 2);
        std::memcpy(out + 2, PAIRS[v & 0xFFF].data(), 2);
    }
    return out;
}

// The last one or two bytes, with their padding.
void encode_tail(const std::uint8_t* in, std::size_t left, char* out) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
    out[0] = ALPHABET[v >> 18];
    out[1] = ALPHABET[(v >> 12) & 63];
    out[2] = left == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out[3] = '=';
}

// Writes the text of the parts one after the other into `out`, which has room for all of it.
void encode_parts(std::span<const std::span<const std::uint8_t>> parts, char* out) {
    // The bytes of a group that the end of a part split.
    std::array<std::uint8_t, 3> group{};
    std::size_t held = 0;
    for (const auto part : parts) {
        const std::uint8_t* in = part.data();
        std::size_t left = part.size();
        while (held > 0 && left > 0) {
            group[held++] = *in++;
            --left;
            if (held == 3) {
                out = encode_groups(group.data(), 3, out);
                held = 0;
            }
        }
        const std::size_t whole = left / 3 * 3;
        out = encode_groups(in, whole, out);
        for (std::size_t i = whole; i < left; ++i) group[held++] = in[i];
    }
    if (held > 0) encode_tail(group.data(), held, out);
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    const std::array<std::span<const std::uint8_t>, 1> parts{bytes};
    return encode_base64(parts);
}

std::string encode_base64(std::span<const std::span<const std::uint8_t>> parts) {
    std::string text;
    encode_base64_into(parts, text);
    return text;
}

void encode_base64_into(std::span<const std::span<const std::uint8_t>> parts, std::string& text) {
    std::size_t total = 0;
    for (const auto part : parts) total += part.size();
    // Sized once and written in place: every frame for the page crosses the bridge this way.
    text.resize((total + 2) / 3 * 4);
    encode_parts(parts, text.data());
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
