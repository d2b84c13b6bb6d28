/*
 * Reads, writes and checks the settings record. Fields are addressed by number 0 to 7 in
 * FIELD_KEYS order, which parse_settings uses both to match object keys and to place array
 * elements. store_field routes each number to its member by type. The writer emits the same order
 * by hand, and load and normalise overwrite version and platform after parsing.
 */
#include "main/settings.hpp"

#include <array>

#include "main/bridge_texts.hpp"
#include "base/unicode.hpp"
#include "platform/atomic_file.hpp"
#include "base/bridge_args.hpp"
#include "base/strict_json.hpp"

namespace vexa::main {

namespace {

// This order is the field numbering used by type_of, text_field and the array form; reordering it
// changes what each array position means.
constexpr std::array<std::string_view, 8> FIELD_KEYS = {"host",  "port",   "transport", "nickname",
                                                        "sound", "motion", "version",   "platform"};
constexpr std::size_t MAX_HOST_BYTES = 253;
constexpr std::size_t MAX_NICKNAME_CHARS = 32;

enum class FieldType { text, port, boolean };

FieldType type_of(int field) {
    if (field == 1) return FieldType::port;
    if (field == 4 || field == 5) return FieldType::boolean;
    return FieldType::text;
}

// Only called for text fields; every number not listed, including 7, lands on platform.
std::string& text_field(Settings& s, int f) {
    switch (f) {
        case 0: return s.host;
        case 2: return s.transport;
        case 3: return s.nickname;
        case 6: return s.version;
        default: return s.platform;
    }
}

// Stores one field's value when it has the field's JSON type (a port: an integer 0 to 65535).
bool store_field(Settings& s, int field, const nlohmann::json& value) {
    switch (type_of(field)) {
        case FieldType::text:
            if (!value.is_string()) return false;
            text_field(s, field) = value.get<std::string>();
            return true;
        case FieldType::port: {
            // Per the parse tests, 8888.0, 1e3, -1, 65536 and a quoted number are all refused
            // here.
            const auto port = base::json_integer(value, 0, 65535);
            if (!port) return false;
            s.port = static_cast<std::uint16_t>(*port);
            return true;
        }
        case FieldType::boolean:
            if (!value.is_boolean()) return false;
            (field == 4 ? s.sound : s.motion) = value.get<bool>();
            return true;
    }
    return false;
}

// Escapes only quote, backslash and control bytes; bytes from 0x80 up pass through untouched, so
// UTF-8 text stays as it is.
void write_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += HEX[(c >> 4) & 0xf];
                    out += HEX[c & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

Settings default_settings() {
    return Settings{std::string(DEFAULT_SERVER_HOST), DEFAULT_PORT, "TCP", "", true, true,
                    std::string(APP_VERSION), std::string(PLATFORM_NAME)};
}

std::optional<int> settings_field_index(std::string_view key) {
    for (std::size_t i = 0; i < FIELD_KEYS.size(); ++i)
        if (FIELD_KEYS[i] == key) return static_cast<int>(i);
    return std::nullopt;
}

std::expected<Settings, std::string> parse_settings(std::string_view text) {
    // The values of keys the record does not know are skipped whatever they hold, so only the
    // record's own keys may not repeat.
    const auto value = base::parse_strict_json(text, base::RepeatedKeys::outermost);
    if (!value) return std::unexpected("not one JSON text, or a repeated key");
    Settings settings = default_settings();
    if (value->is_object()) {
        for (const auto& [key, field_value] : value->items()) {
            const auto field = settings_field_index(key);
            // Unknown keys are skipped; a known key with the wrong type fails the whole parse.
            if (field && !store_field(settings, *field, field_value)) return std::unexpected("wrong value for " + key);
        }
    } else if (value->is_array()) {
        // Elements are positional, with element i as field i, so there are at most eight; a short
        // array leaves the rest at their defaults.
        if (value->size() > FIELD_KEYS.size()) return std::unexpected("too many elements");
        for (std::size_t i = 0; i < value->size(); ++i) {
            if (!store_field(settings, static_cast<int>(i), (*value)[i]))
                return std::unexpected("wrong value for " + std::string(FIELD_KEYS[i]));
        }
    } else {
        return std::unexpected("expected an object or an array");
    }
    // Port 0 and any host pass here; those checks belong to normalise_settings.
    return settings;
}

std::string settings_to_json(const Settings& s) {
    std::string out;
    // The reserve is only a size hint: room for the fixed keys plus host and nickname.
    out.reserve(128 + s.host.size() + s.nickname.size());
    out += "{\"host\":";
    write_json_string(out, s.host);
    out += ",\"port\":" + std::to_string(s.port);
    out += ",\"transport\":";
    write_json_string(out, s.transport);
    out += ",\"nickname\":";
    write_json_string(out, s.nickname);
    out += s.sound ? ",\"sound\":true" : ",\"sound\":false";
    out += s.motion ? ",\"motion\":true" : ",\"motion\":false";
    out += ",\"version\":";
    write_json_string(out, s.version);
    out += ",\"platform\":";
    write_json_string(out, s.platform);
    out += '}';
    return out;
}

std::expected<Settings, std::string> read_settings_arg(const nlohmann::json& args) {
    const auto text = base::arg_string(args, 0);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_settings(*text);
    // Any parse failure becomes the one format error; the argument reader's own error is passed
    // through unchanged.
    if (!parsed) return std::unexpected(std::string(base::ARG_FORMAT_INVALID));
    return parsed;
}

Settings load_settings(const std::filesystem::path& path) {
    Settings settings = default_settings();
    if (auto text = platform::read_file(path)) {
        // A parse failure keeps the full defaults rather than part of the file.
        if (auto parsed = parse_settings(*text)) settings = std::move(*parsed);
    }
    settings.version = APP_VERSION;
    settings.platform = PLATFORM_NAME;
    return settings;
}

std::expected<Settings, std::string> normalise_settings(Settings s) {
    s.host = std::string(base::trim_unicode_space(s.host));
    const bool host_ok = !s.host.empty() && s.host.size() <= MAX_HOST_BYTES && !base::contains_unicode_space(s.host) &&
                         s.host.find_first_of("#/?@\\") == std::string::npos;
    const bool transport_ok = s.transport == "TCP" || s.transport == "HTTP" || s.transport == "HTTPS";
    if (!host_ok || s.port == 0 || !transport_ok) return std::unexpected(std::string(SERVER_SETTINGS_INVALID));
    s.version = APP_VERSION;
    s.platform = PLATFORM_NAME;
    // The cut counts Unicode scalars, not bytes: 33 three-byte characters leave 32.
    s.nickname = base::first_scalars(s.nickname, MAX_NICKNAME_CHARS);
    return s;
}

}  // namespace vexa::main
