/*
 * Checks that a text is exactly one JSON object by walking it once with a cursor, never building
 * values. Scanner keeps only the text and a position, and value() handles nesting with a vector of
 * open containers, so depth costs memory rather than call stack. Each number's text is also passed
 * to too_large, so a number that a double cannot hold fails the check.
 */
#include "base/json_check.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

namespace vexa::base {

namespace {

// Whether a number of the grammar is too large for a double (a parser would refuse it; one too
// small to tell from zero is read as zero).
bool too_large(std::string_view number) {
    // Only an out-of-range result goes on; any number from_chars can hold passes at once.
    double value = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc::result_out_of_range)
        return false;
    // Out of range either way: too large when its decimal magnitude is above one.
    if (number.starts_with('-')) number.remove_prefix(1);
    // The text is split into whole digits, fraction digits and a signed exponent. number() has
    // already matched the grammar, so each piece is plain digits.
    const auto mark = number.find_first_of(".eE");
    std::string_view whole = number.substr(0, mark);
    std::string_view fraction;
    long long exponent = 0;
    if (mark != std::string_view::npos) {
        std::string_view rest = number.substr(mark);
        if (rest.starts_with('.')) {
            const auto e = rest.find_first_of("eE");
            fraction = rest.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1);
            rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
        }
        if (!rest.empty()) {
            rest.remove_prefix(1);
            const bool negative = rest.starts_with('-');
            if (negative || rest.starts_with('+')) rest.remove_prefix(1);
            // The cap at 2^40 keeps a very long exponent from overflowing.
            for (const char c : rest) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1LL << 40);
            if (negative) exponent = -exponent;
        }
    }
    while (whole.starts_with('0')) whole.remove_prefix(1);
    // The magnitude is the count of whole digits, or minus the fraction's leading zeros when the
    // whole part is zero. For 0.00018e312 that is -3 + 312 = 309 > 0, too large; for 1e-400 it is
    // 1 - 400 < 0, so the number passes.
    long long magnitude = static_cast<long long>(whole.size());
    if (whole.empty()) magnitude = -static_cast<long long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
    return magnitude + exponent > 0;
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool object_text() {
        skip_space();
        // Requiring '{' first makes any other top-level value fail, and the final position test
        // refuses anything after the object.
        if (peek() != '{' || !value()) return false;
        skip_space();
        return at_ == text_.size();
    }

private:
    // Bytes come back as 0 to 255 and the end as -1, so UTF-8 bytes above 0x7F pass the
    // control-character test in string().
    int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
    bool take(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++at_;
        return true;
    }
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    static bool digit(int c) { return c >= '0' && c <= '9'; }
    bool digits() {
        if (!digit(peek())) return false;
        while (digit(peek())) ++at_;
        return true;
    }
    bool number() {
        const std::size_t start = at_;
        take('-');
        // A leading zero ends the integer part: in 01 the 1 is left over, and the caller fails on
        // it.
        if (!take('0') && !digits()) return false;
        if (take('.') && !digits()) return false;
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return !too_large(text_.substr(start, at_ - start));
    }
    // Four hexadecimal digits after "\u".
    bool hex4(unsigned& unit) {
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = peek();
            unit <<= 4;
            if (digit(c)) unit |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') unit |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') unit |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
            ++at_;
        }
        return true;
    }
    bool string() {
        if (!take('"')) return false;
        for (;;) {
            const int c = peek();
            if (c < 0x20) return false;  // the end of the text (-1) or a control character
            ++at_;
            if (c == '"') return true;
            if (c != '\\') continue;
            const int escaped = peek();
            // At the end of the text `escaped` is -1 and falls to the default refusal.
            ++at_;
            switch (escaped) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u': {
                    unsigned unit = 0;
                    if (!hex4(unit)) return false;
                    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a trailing half alone
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        if (!take('\\') || !take('u') || !hex4(unit) || unit < 0xDC00 || unit > 0xDFFF) return false;
                    }
                    break;
                }
                default: return false;
            }
        }
    }

    // One value; containers keep their state on an explicit stack.
    bool value() {
        // What each open container expects next.
        enum class Open { object, array };
        // The innermost container is last; while the vector is empty, the value being read is the
        // outermost one.
        std::vector<Open> open;
        for (;;) {
            skip_space();
            // Start of a value.
            const int c = peek();
            if (c == '{' || c == '[') {
                ++at_;
                skip_space();
                const bool object = c == '{';
                // {} and [] need no stack entry and go straight to the after-value step.
                if (take(object ? '}' : ']')) {
                    // An empty container is a whole value.
                } else {
                    open.push_back(object ? Open::object : Open::array);
                    // A non-empty object reads its first key and colon here, and continue then
                    // reads that member's value.
                    if (object && !member_key()) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!string()) return false;
            } else if (c == '-' || digit(c)) {
                if (!number()) return false;
            } else if (!literal("true") && !literal("false") && !literal("null")) {
                return false;
            }
            // After a value: close containers or go on to the next element.
            for (;;) {
                // With nothing left open, the value is complete, and object_text checks what
                // follows it.
                if (open.empty()) return true;
                skip_space();
                if (take(',')) {
                    // After a comma an object needs its next key, while an array goes back for a
                    // value. A trailing comma then fails, because } or ] does not start a value.
                    if (open.back() == Open::object && !member_key()) return false;
                    break;
                }
                // Otherwise only the innermost container's own closer fits. After the pop, the
                // loop may close the next container out as well.
                if (!take(open.back() == Open::object ? '}' : ']')) return false;
                open.pop_back();
            }
        }
    }
    // A key and its colon, before a member's value.
    bool member_key() {
        skip_space();
        if (!string()) return false;
        skip_space();
        return take(':');
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

bool is_json_object_text(std::string_view text) { return Scanner(text).object_text(); }

}  // namespace vexa::base
