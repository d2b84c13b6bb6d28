/*
 * Parses with nlohmann while a parse callback records the keys of each open object, so a repeated
 * key can refuse the text in the same pass. json_integer then reads a bounded integer from a
 * parsed value.
 */
#include "base/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace vexa::base {

using json = nlohmann::json;

std::optional<json> parse_strict_json(std::string_view text, RepeatedKeys refused) {
    // The library would skip this mark, so it is refused before parsing.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    try {
        // The keys of every object still open, innermost last; one pass finds a repeat at any depth.
        std::vector<std::set<std::string>> open_objects;
        bool repeated = false;
        const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
            switch (event) {
                // Each object's start opens a fresh key set and its end drops it, keeping the
                // vector in step with nesting.
                case json::parse_event_t::object_start: open_objects.emplace_back(); break;
                case json::parse_event_t::object_end: open_objects.pop_back(); break;
                case json::parse_event_t::key:
                    // The keys of the outermost value are at depth 1.
                    if (refused == RepeatedKeys::outermost && depth > 1) break;
                    // insert reports false for a key already in the innermost set.
                    if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
                    break;
                default: break;
            }
            return true;
        };
        json value = json::parse(text, watch, false);
        if (value.is_discarded() || repeated) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> json_integer(const json& value, std::int64_t min, std::int64_t max) {
    std::int64_t number = 0;
    if (value.is_number_unsigned()) {
        const auto unsigned_number = value.get<std::uint64_t>();
        // A negative max admits no unsigned value. The test before the cast stops values above
        // INT64_MAX from wrapping, so 18446744073709551615 is refused.
        if (max < 0 || unsigned_number > static_cast<std::uint64_t>(max)) return std::nullopt;
        number = static_cast<std::int64_t>(unsigned_number);
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else {
        // Floats, strings and every other kind are refused, so 1.0 fails even though it is whole.
        return std::nullopt;
    }
    if (number < min || number > max) return std::nullopt;
    return number;
}

}  // namespace vexa::base
