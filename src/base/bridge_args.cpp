/*
 * Pulls page-call arguments out of a JSON array, answering with the shared error texts instead of
 * throwing.
 */
#include "base/bridge_args.hpp"

namespace vexa::base {

std::expected<std::string_view, std::string> arg_string(const nlohmann::json& args, std::size_t index) {
    if (!args.is_array() || index >= args.size() || !args[index].is_string())
        return std::unexpected(std::string(ARG_INVALID));
    // A view into the array's own string, so it dangles once `args` is gone.
    return std::string_view(args[index].get_ref<const std::string&>());
}

std::expected<nlohmann::json, std::string> arg_json(const nlohmann::json& args) {
    const auto text = arg_string(args, 0);
    if (!text) return std::unexpected(text.error());
    // With exceptions turned off, a parse error comes back as a discarded value.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string(ARG_FORMAT_INVALID));
    return value;
}

}  // namespace vexa::base
