/*
 * Parses JSON text in two passes: a SAX pass through `DuplicateKeyCheck` that fails on a repeated
 * key in any object, then an ordinary parse that builds the value only if the first pass
 * succeeded. Input starting with a particular three-byte prefix is refused before either pass.
 * `json_integer` then reads a parsed number as a signed 64-bit integer within a caller's bounds.
 */
#include "udp/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace vexa::udp {

namespace {

using json = nlohmann::json;

// Accepts what the parser accepts and refuses an object whose key repeats.
class DuplicateKeyCheck final : public nlohmann::json_sax<json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Each object gets a fresh key set, so the same key in a nested object and its parent is not a
    // repeat.
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return true;
    }
    // insert's `second` is false for a key already in this object's set, and returning false stops
    // the SAX parse.
    bool key(string_t& key) override { return keys_.back().insert(key).second; }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Any syntax error ends the check pass as a failure.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // One set of seen keys per object still open, innermost last.
    std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::optional<json> parse_strict_json(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    try {
        DuplicateKeyCheck check;
        // The final `true` is strict mode, so trailing text after the value also fails the pass.
        if (!json::sax_parse(text, &check, json::input_format_t::json, true)) return std::nullopt;
        // Exceptions are off here, so a failed parse yields a discarded value instead of throwing.
        json value = json::parse(text, nullptr, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Floats are refused even when whole, such as 3.0. Non-negative integers arrive as unsigned, so
// the unsigned branch compares against `max` before casting to avoid wrapping: 2^63 with max
// INT64_MAX is refused, and 5 with bounds 1..10 passes both checks.
std::optional<std::int64_t> json_integer(const json& value, std::int64_t min, std::int64_t max) {
    std::int64_t number = 0;
    if (value.is_number_unsigned()) {
        const auto unsigned_number = value.get<std::uint64_t>();
        if (max < 0 || unsigned_number > static_cast<std::uint64_t>(max)) return std::nullopt;
        number = static_cast<std::int64_t>(unsigned_number);
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (number < min || number > max) return std::nullopt;
    return number;
}

}  // namespace vexa::udp
