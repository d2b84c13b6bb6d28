#pragma once
// JSON read the strict way the bridge's records and the settings file need: one value with optional
// space, tab, line feed or carriage return around it, no byte-order mark, nothing after the value,
// and no object at any depth that repeats a key. (The library alone keeps the last of two equal keys
// and skips a byte-order mark.)
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexa::base {

std::optional<nlohmann::json> parse_strict_json(std::string_view text);

// A JSON integer (no fraction or exponent in its text) from `min` to `max`.
std::optional<std::int64_t> json_integer(const nlohmann::json& value, std::int64_t min, std::int64_t max);

}  // namespace vexa::base
