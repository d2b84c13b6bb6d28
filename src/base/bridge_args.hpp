#pragma once
// Readers of page-call arguments, shared by the shell and the services whose methods it
// dispatches, so every method answers a missing or malformed argument with the same texts.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vexa::base {

inline constexpr std::string_view ARG_INVALID = "参数无效";
inline constexpr std::string_view ARG_FORMAT_INVALID = "参数格式无效";

// The text at `index` of `args`, or "参数无效". The view lives as long as `args`.
std::expected<std::string_view, std::string> arg_string(const nlohmann::json& args, std::size_t index);

// The first argument, a JSON string, parsed as one JSON text: "参数无效" when it is missing or
// not a string, "参数格式无效" when its text is not JSON.
std::expected<nlohmann::json, std::string> arg_json(const nlohmann::json& args);

}  // namespace vexa::base
