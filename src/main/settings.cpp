#include "main/settings.hpp"

#include <array>
#include <limits>
#include <vector>

#include "main/bridge_texts.hpp"
#include "main/unicode.hpp"
#include "platform/atomic_file.hpp"

namespace vexa::main {

namespace {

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

// Reads the record with the SAX interface so that repeated keys, wrong types and out-of-range
// ports are seen as they arrive instead of after a last-wins merge.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit SettingsReader(Settings& out) : out_(out) {}

    const std::string& error() const { return error_; }

    bool null() override { return scalar([](FieldType) { return false; }, [](Settings&, int) {}); }
    bool boolean(bool v) override {
        return scalar([](FieldType t) { return t == FieldType::boolean; },
                      [v](Settings& s, int f) { (f == 4 ? s.sound : s.motion) = v; });
    }
    bool number_integer(number_integer_t v) override {
        return scalar([v](FieldType t) { return t == FieldType::port && v >= 0 && v <= 65535; },
                      [v](Settings& s, int) { s.port = static_cast<std::uint16_t>(v); });
    }
    bool number_unsigned(number_unsigned_t v) override {
        return scalar([v](FieldType t) { return t == FieldType::port && v <= 65535; },
                      [v](Settings& s, int) { s.port = static_cast<std::uint16_t>(v); });
    }
    bool number_float(number_float_t, const string_t&) override {
        return scalar([](FieldType) { return false; }, [](Settings&, int) {});
    }
    bool string(string_t& v) override {
        return scalar([](FieldType t) { return t == FieldType::text; }, [&v](Settings& s, int f) { text_field(s, f) = v; });
    }
    bool binary(binary_t&) override { return fail("binary value"); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            form_ = Form::object;
            ++depth_;
            return true;
        }
        return open_nested();
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            form_ = Form::array;
            ++depth_;
            return true;
        }
        return open_nested();
    }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        current_ = settings_field_index(k);
        if (current_) {
            if (seen_[*current_]) return fail("repeated key " + k);
            seen_[*current_] = true;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        if (error_.empty()) error_ = "at " + std::to_string(position) + ": " + e.what();
        return false;
    }

private:
    enum class Form { none, object, array };

    static std::string& text_field(Settings& s, int f) {
        switch (f) {
            case 0: return s.host;
            case 2: return s.transport;
            case 3: return s.nickname;
            case 6: return s.version;
            default: return s.platform;
        }
    }

    bool fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }

    // The field the next value at depth 1 belongs to, or nothing when it is to be skipped.
    std::optional<int> field_at_top() {
        if (form_ == Form::object) return current_;
        if (next_element_ >= static_cast<int>(FIELD_KEYS.size())) return -1;  // one element too many
        return next_element_++;
    }

    template <class Accepts, class Store>
    bool scalar(Accepts accepts, Store store) {
        if (depth_ == 0) return fail("not an object or array");
        if (depth_ > 1) return true;
        const auto field = field_at_top();
        if (!field) return true;
        if (*field < 0) return fail("too many elements");
        if (!accepts(type_of(*field))) return fail("wrong value for " + std::string(FIELD_KEYS[*field]));
        store(out_, *field);
        return true;
    }

    bool open_nested() {
        if (depth_ == 1) {
            const auto field = field_at_top();
            if (field && *field < 0) return fail("too many elements");
            if (field) return fail("wrong value for " + std::string(FIELD_KEYS[*field]));
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    Settings& out_;
    std::string error_;
    Form form_ = Form::none;
    int depth_ = 0;
    std::optional<int> current_;
    int next_element_ = 0;
    std::array<bool, 8> seen_{};
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
    std::size_t start = 0;
    while (start < text.size() && is_json_space(text[start])) ++start;
    // The reader below would skip a byte-order mark; the settings text may not start with one.
    if (start == text.size() || (text[start] != '{' && text[start] != '['))
        return std::unexpected("expected an object or an array");
    Settings settings = default_settings();
    SettingsReader reader(settings);
    if (!nlohmann::json::sax_parse(text.substr(start), &reader, nlohmann::json::input_format_t::json, true))
        return std::unexpected(reader.error().empty() ? "invalid settings" : reader.error());
    return settings;
}

std::string settings_to_json(const Settings& s) {
    std::string out;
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
    if (!args.is_array() || args.empty() || !args[0].is_string()) return std::unexpected(std::string(ARG_INVALID));
    auto parsed = parse_settings(args[0].get_ref<const std::string&>());
    if (!parsed) return std::unexpected(std::string(ARG_FORMAT_INVALID));
    return parsed;
}

Settings load_settings(const std::filesystem::path& path) {
    Settings settings = default_settings();
    if (auto text = platform::read_file(path)) {
        if (auto parsed = parse_settings(*text)) settings = std::move(*parsed);
    }
    settings.version = APP_VERSION;
    settings.platform = PLATFORM_NAME;
    return settings;
}

std::expected<Settings, std::string> normalise_settings(Settings s) {
    s.host = std::string(trim_unicode_space(s.host));
    const bool host_ok = !s.host.empty() && s.host.size() <= MAX_HOST_BYTES && !contains_unicode_space(s.host) &&
                         s.host.find_first_of("#/?@\\") == std::string::npos;
    const bool transport_ok = s.transport == "TCP" || s.transport == "HTTP" || s.transport == "HTTPS";
    if (!host_ok || s.port == 0 || !transport_ok) return std::unexpected(std::string(SERVER_SETTINGS_INVALID));
    s.version = APP_VERSION;
    s.platform = PLATFORM_NAME;
    s.nickname = first_scalars(s.nickname, MAX_NICKNAME_CHARS);
    return s;
}

}  // namespace vexa::main
