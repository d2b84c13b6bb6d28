/*
 * Parses control headers into a ControlMap whose keys and values are views into the input. The
 * checks run in a fixed order: UTF-8 first, then size and the final line feed, then each line's
 * key and value. Parsing fails at the first bad line or repeated route key. parse_decimal_u64
 * reads numeric values with an overflow check.
 */
#include "wire/control.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "wire/error_text.hpp"
#include "wire/frame.hpp"

namespace vexa::wire {

namespace {

// Keys that may appear only once in a header.
constexpr std::array<std::string_view, 7> ROUTE_KEYS = {"op", "to", "ok", "from", "error", "roomId", "requestId"};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first character must be a letter, so "1a" fails; "a.b" and "a b" fail on the characters
// allowed after it.
bool is_valid_key(std::string_view key) {
    return !key.empty() && is_letter(key.front()) &&
           std::ranges::all_of(key, [](char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '_'; });
}

// A value may hold anything but NUL and CR, including spaces, tabs, colons and multi-byte UTF-8.
bool is_valid_value(std::string_view value) {
    return value.find('\0') == std::string_view::npos && value.find('\r') == std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> ControlMap::find(std::string_view key) const {
    if (const auto it = entries_.find(key); it != entries_.end()) return it->second;
    return std::nullopt;
}

std::expected<ControlMap, std::string> parse_control(ByteView control) {
    // UTF-8 first: an oversized header that is also invalid UTF-8 reports the encoding.
    if (!base::is_valid_utf8(control)) return fail(error_text::invalid_control_utf8);
    // 4097 bytes is refused. An empty header passes with no lines.
    if (control.size() > MAX_CONTROL_LEN || (!control.empty() && control.back() != '\n')) {
        return fail(error_text::invalid_control);
    }
    ControlMap map;
    std::string_view rest = text_of(control);
    while (!rest.empty()) {
        // Because the last byte is a line feed, find never gives npos here.
        const std::size_t end = rest.find('\n');  // present: the header ends with a line feed
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);

        // Splitting at the first colon turns "a:b:c" into key "a" and value "b:c".
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail(error_text::invalid_control_line);
        const std::string_view key = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        if (!is_valid_key(key) || !is_valid_value(value)) return fail(error_text::invalid_control_line);

        const auto [it, inserted] = map.entries_.insert_or_assign(key, value);
        // A repeated route key fails even with the same value ("ok:1" twice). A plain key keeps
        // its last value, because insert_or_assign overwrites it.
        if (!inserted && std::ranges::find(ROUTE_KEYS, key) != ROUTE_KEYS.end()) {
            return fail(error_text::duplicate_route);
        }
    }
    return map;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    // Exactly one leading "+" is accepted: "++1" fails at the second "+", and "+" alone is empty
    // after the prefix.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value·10+digit fits exactly when value ≤ (MAX−digit)/10. With value 1844674407370955161,
        // a last digit of 5 fits (UINT64_MAX), but 6 is refused because (MAX−6)/10 is
        // 1844674407370955160.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace vexa::wire
