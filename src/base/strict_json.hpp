#pragma once
// JSON read the strict way the bridge's records and the settings file need: one value with optional
// space, tab, line feed or carriage return around it, no byte-order mark, nothing after the value,
// and no repeated key where the reader asks for it. (The library alone keeps the last of two equal
// keys and skips a byte-order mark.)
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexa::base {

// Where a repeated key makes the text invalid: in any object at any depth (records whose nested
// records are read too), or only among the keys of the text's value itself when it is an object (a
// record that skips the values of keys it does not know, whatever they hold).
enum class RepeatedKeys { anywhere, outermost };

std::optional<nlohmann::json> parse_strict_json(std::string_view text, RepeatedKeys refused = RepeatedKeys::anywhere);

// A JSON integer (no fraction or exponent in its text) from `min` to `max`.
std::optional<std::int64_t> json_integer(const nlohmann::json& value, std::int64_t min, std::int64_t max);

}  // namespace vexa::base
