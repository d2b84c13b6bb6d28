/*
 * Turns header lines into an HttpHead and reads fields back out of it. HeadReader::take_line keeps
 * a head under construction and a flag for whether a valid status line began it. A status line
 * resets both, field and continuation lines add to the head, and the blank line hands the head out
 * unless its status is 1xx. Lookups compare field names with an ASCII-only case fold, and
 * content_length checks every Content-Length field against the others.
 */
#include "platform/http_head.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace vexa::platform {

namespace {

// Folds only the letters A to Z, so the result never depends on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Strips a trailing LF and then a CR before it, so "a\r\n", "a\n" and "a" all give "a".
std::string_view without_line_end(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// "HTTP/1.1 200 OK" or "HTTP/2 200": the three-digit code after the version.
std::optional<int> status_of(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto code = line.substr(space + 1, 3);
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // In "HTTP/1.1 200 OK" the space is at 8, the code "200" at 9 to 11 and a space at 12, giving
    // 200; "HTTP/1.1 2000 OK" is refused here because index 12 holds '0'.
    if (line.size() > space + 4 && line[space + 4] != ' ') return std::nullopt;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// Only digits: no sign, no blank inside, and within 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
    // Only digits pass, so "+5", " 5" and "5, 5" are refused; from_chars then fails with
    // result_out_of_range past 18446744073709551615.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string_view> HttpHead::header(std::string_view name) const {
    for (const auto& field : headers)
        if (equal_ignoring_case(field.name, name)) return std::string_view(field.value);
    return std::nullopt;
}

std::optional<std::uint64_t> HttpHead::content_length() const {
    // With a transfer coding the body ends where the coding says, whatever length is declared.
    if (header("Transfer-Encoding")) return std::nullopt;
    std::optional<std::uint64_t> length;
    for (const auto& field : headers) {
        if (!equal_ignoring_case(field.name, "Content-Length")) continue;
        const auto value = decimal(field.value);
        // A malformed field spoils the answer, and so does a disagreeing repeat: "5" and "5" give
        // 5, "5" and "6" give nothing.
        if (!value || (length && *length != *value)) return std::nullopt;
        length = value;
    }
    return length;
}

std::optional<HttpHead> HeadReader::take_line(std::string_view line) {
    line = without_line_end(line);
    if (line.starts_with("HTTP/")) {
        // A new status line discards any head in progress, including a finished 1xx head.
        head_ = HttpHead{};
        const auto status = status_of(line);
        // An unparsable status code leaves the flag false, so the lines up to the next status line
        // are ignored.
        has_status_ = status.has_value();
        if (status) head_.status = *status;
        return std::nullopt;
    }
    // Lines before a valid status line, or after a head was handed out, are dropped.
    if (!has_status_) return std::nullopt;
    if (line.empty()) {
        has_status_ = false;
        // The flag is already cleared, so the fields of a 1xx head are ignored until the next
        // status line replaces it.
        if (head_.status >= 100 && head_.status < 200) return std::nullopt;
        // Hands out the head and leaves an empty one in its place.
        return std::exchange(head_, HttpHead{});
    }
    // A line that starts with a blank continues the previous field's value.
    if (is_blank(line.front())) {
        // A continuation before any field has nothing to extend and is dropped.
        if (!head_.headers.empty()) {
            auto& value = head_.headers.back().value;
            const auto more = trim(line);
            // Folded text joins with one space: "a: x" then " \ty" gives "x y"; an all-blank
            // continuation adds nothing.
            if (!more.empty()) value += (value.empty() ? "" : " ") + std::string(more);
        }
        return std::nullopt;
    }
    const auto colon = line.find(':');
    // No colon, or a colon first, means no name, so the line is skipped.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // The name keeps its case as sent; only the value is trimmed.
    head_.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    return std::nullopt;
}

}  // namespace vexa::platform
