/*
 * Turns the openPeer argument into a Config. read_peer_config takes the first argument string,
 * bounds its length and passes it to parse_peer_config, which parses strict JSON and maps the
 * record onto Config. A record and each of its candidates may be an object or a positional array;
 * record_fields resolves either form into pointers in field order, so the type checks that follow
 * don't depend on the form. Every shape or type mismatch ends in the same format error text.
 */
#include "udp/peer_config.hpp"

#include <array>
#include <optional>

#include "udp/error_text.hpp"
#include "udp/limits.hpp"
#include "base/bridge_args.hpp"
#include "base/strict_json.hpp"
#include "wire/error_text.hpp"

namespace vexa::udp {

namespace {

using json = nlohmann::json;

// The values of a record's fields, in field order, from its object or array form.
template <std::size_t N>
std::optional<std::array<const json*, N>> record_fields(const json& value, const std::array<std::string_view, N>& names) {
    std::array<const json*, N> fields{};
    // An array must have exactly N elements, taken by position; the names are not consulted.
    if (value.is_array()) {
        if (value.size() != N) return std::nullopt;
        for (std::size_t i = 0; i < N; ++i) fields[i] = &value[i];
        return fields;
    }
    // An object must hold every name; keys that are not named are ignored.
    if (!value.is_object()) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
        const auto found = value.find(names[i]);
        if (found == value.end()) return std::nullopt;
        // The pointers point into `value`, so they are valid only while that JSON lives.
        fields[i] = &*found;
    }
    return fields;
}

std::optional<Candidate> candidate_of(const json& value) {
    const auto fields = record_fields<2>(value, {"ip", "port"});
    if (!fields) return std::nullopt;
    const auto& [ip, port] = *fields;
    if (!ip->is_string()) return std::nullopt;
    // json_integer bounds the port to 0..65535, so the cast below cannot truncate; port 0 is
    // accepted here.
    const auto number = base::json_integer(*port, 0, 65535);
    if (!number) return std::nullopt;
    return Candidate{.ip = ip->get<std::string>(), .port = static_cast<std::uint16_t>(*number)};
}

std::optional<Config> config_of(const json& value) {
    const auto fields = record_fields<5>(value, {"peerId", "context", "master", "initiator", "candidates"});
    if (!fields) return std::nullopt;
    const auto& [peer_id, context, master, initiator, candidates] = *fields;
    if (!peer_id->is_string() || !context->is_string() || !master->is_string() || !initiator->is_boolean() ||
        !candidates->is_array()) {
        return std::nullopt;
    }
    Config config{.peer_id = peer_id->get<std::string>(),
                  .context = context->get<std::string>(),
                  .master = master->get<std::string>(),
                  .initiator = initiator->get<bool>()};
    config.candidates.reserve(candidates->size());
    for (const json& entry : *candidates) {
        auto candidate = candidate_of(entry);
        // One malformed candidate rejects the whole record, not just that entry.
        if (!candidate) return std::nullopt;
        config.candidates.push_back(std::move(*candidate));
    }
    return config;
}

}  // namespace

std::expected<Config, std::string> parse_peer_config(std::string_view text) {
    const auto value = base::parse_strict_json(text);
    // An unparsable text and a wrongly shaped record give the same ARG_FORMAT_INVALID text.
    if (!value) return wire::fail(base::ARG_FORMAT_INVALID);
    auto config = config_of(*value);
    if (!config) return wire::fail(base::ARG_FORMAT_INVALID);
    return std::move(*config);
}

std::expected<Config, std::string> read_peer_config(const nlohmann::json& args) {
    const auto text = base::arg_string(args, 0);
    if (!text) return std::unexpected(text.error());
    // The length is checked in bytes before parsing, so a text over MAX_PEER_CONFIG_TEXT (8192) is
    // never parsed.
    if (text->size() > MAX_PEER_CONFIG_TEXT) return wire::fail(error_text::peer_config_too_large);
    return parse_peer_config(*text);
}

}  // namespace vexa::udp
