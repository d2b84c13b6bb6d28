/*
 * Turns argument 0 of a bridge call, a JSON text, into an Artifact or Descriptor record, and
 * checks a descriptor's values. record_text extracts the text and parses it strictly. read_record
 * then fills the fields by key from an object or by position from an array, handing each value to
 * the read_field overload that matches the field's type. Once the argument itself has been read as
 * a string, every later failure becomes the same format error.
 */
#include "download/artifact.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "base/bridge_args.hpp"
#include "base/strict_json.hpp"

namespace vexa::download {

namespace {

using nlohmann::json;

// The single error text for every shape, type or range problem in the record text.
std::unexpected<std::string> malformed() { return std::unexpected(std::string(base::ARG_FORMAT_INVALID)); }

// One field of a record, read into its place; false when the value has another type or range.
bool read_field(const json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

template <class Number>
    requires std::is_unsigned_v<Number>
bool read_field(const json& value, Number& out) {
    // A fraction, an exponent or a sign makes the text no unsigned integer, whatever its value.
    if (!value.is_number_unsigned()) {
        // A signed integer passes only when it is not negative.
        if (!value.is_number_integer() || value.get<std::int64_t>() < 0) return false;
    }
    const auto number = value.get<std::uint64_t>();
    // Narrows to the field's width: for the 32-bit api, 4294967296 fails here.
    if (number > std::numeric_limits<Number>::max()) return false;
    out = static_cast<Number>(number);
    return true;
}

bool read_field(const json& value, std::map<std::string, std::string>& out) {
    if (!value.is_object()) return false;
    for (const auto& [name, permission] : value.items()) {
        if (!permission.is_string()) return false;
        // emplace keeps the first value if a name came twice.
        out.emplace(name, permission.get<std::string>());
    }
    return true;
}

// The JSON text inside argument 0.
std::expected<json, std::string> record_text(const json& args) {
    const auto text = base::arg_string(args, 0);
    if (!text) return std::unexpected(text.error());
    auto value = base::parse_strict_json(*text);
    if (!value) return malformed();
    return std::move(*value);
}

template <class Field>
bool read_named(const json& object, const char* name, bool may_miss, Field& field) {
    const auto found = object.find(name);
    // An absent key is an error unless the field is in the optional tail.
    if (found == object.end()) return may_miss;
    return read_field(*found, field);
}

// Reads the fields named in `names`, in order, from an object (by name) or an array (by
// position). The last `optional` fields may be missing from either form.
template <class... Fields>
bool read_record(const json& value, const std::array<const char*, sizeof...(Fields)>& names, std::size_t optional,
                 Fields&... fields) {
    constexpr std::size_t count = sizeof...(Fields);
    std::size_t index = 0;
    bool good = true;
    if (value.is_array()) {
        // For Descriptor, count is 6 and optional is 1, so only arrays of 5 or 6 values pass.
        if (value.size() > count || value.size() + optional < count) return false;
        ((good = good && (index >= value.size() || read_field(value[index], fields)), ++index), ...);
        return good;
    }
    if (!value.is_object()) return false;
    ((good = good && read_named(value, names[index], index + optional >= count, fields), ++index), ...);
    return good;
}

}  // namespace

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<Artifact, std::string> read_artifact(const json& args) {
    const auto value = record_text(args);
    if (!value) return std::unexpected(value.error());
    Artifact artifact;
    if (!read_record(*value, {"url", "sha256", "size"}, 0, artifact.url, artifact.sha256, artifact.size))
        return malformed();
    return artifact;
}

std::expected<Descriptor, std::string> read_descriptor(const json& args) {
    const auto value = record_text(args);
    if (!value) return std::unexpected(value.error());
    Descriptor d;
    if (!read_record(*value, {"api", "kind", "sha256", "size", "exports", "url"}, 1, d.api, d.kind, d.sha256, d.size,
                     d.exports, d.url))
        return malformed();
    return d;
}

std::expected<void, std::string> check_descriptor(const Descriptor& d) {
    // size is checked against both bounds, so 0 and MAX_COMPONENT_SIZE + 1 both fail.
    const bool valid = d.api == COMPONENT_API && d.kind == COMPONENT_KIND && d.size >= 1 && d.size <= MAX_COMPONENT_SIZE &&
                       is_sha256_hex(d.sha256);
    if (!valid) return std::unexpected(std::string(DESCRIPTOR_INVALID));
    return {};
}

}  // namespace vexa::download
