/*
 * Walks UTF-8 text one sequence at a time through decode_at, which turns a lead byte and its
 * continuation bytes into a code point. Trimming and searching use it going forward, and
 * space_before steps backward by trying sequence lengths from one to four. A byte that starts no
 * sequence stops trimming, is skipped by the search and counts as one scalar.
 */
#include "base/unicode.hpp"

#include <optional>

namespace vexa::base {

namespace {

struct Decoded {
    char32_t code;
    std::size_t length;
};

// One UTF-8 sequence at `pos`; nothing when the bytes there are not a valid sequence.
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    // The lead byte's high bits give the length, and its low bits give the first bits of the code
    // point.
    if ((lead & 0xe0) == 0xc0) length = 2, code = lead & 0x1f;
    else if ((lead & 0xf0) == 0xe0) length = 3, code = lead & 0x0f;
    else if ((lead & 0xf8) == 0xf0) length = 4, code = lead & 0x07;
    else return std::nullopt;
    // A sequence cut off by the end of the text is refused.
    if (pos + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xc0) != 0x80) return std::nullopt;
        code = (code << 6) | (byte(pos + i) & 0x3f);
    }
    return Decoded{code, length};
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
    // The first length whose start decodes to exactly that length decides. For U+3000 (E3 80 80),
    // lengths 1 and 2 start on continuation bytes and fail, and length 3 decodes as space.
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        const auto d = decode_at(text, end - length);
        if (d && d->length == length) return is_unicode_space(d->code) ? length : 0;
    }
    return 0;
}

}  // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto d = decode_at(text, begin);
        if (!d || !is_unicode_space(d->code)) break;
        begin += d->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // end never passes begin, so text that is all space trims to empty.
        const std::size_t length = space_before(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

bool contains_unicode_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = decode_at(text, pos);
        if (!d) {
            ++pos;
            continue;
        }
        if (is_unicode_space(d->code)) return true;
        pos += d->length;
    }
    return false;
}

std::string first_scalars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        const auto d = decode_at(text, pos);
        // A byte that does not decode counts as one scalar, so the cut still moves forward.
        pos += d ? d->length : 1;
    }
    return std::string(text.substr(0, pos));
}

}  // namespace vexa::base
