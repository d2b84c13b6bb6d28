#pragma once
// The connection and preference settings, their JSON form and the file that keeps them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "context/product.hpp"

namespace vexa::main {

inline constexpr std::string_view DEFAULT_SERVER_HOST = "room.orvane.tech";
inline constexpr std::uint16_t DEFAULT_PORT = 8888;
using context::APP_VERSION;
inline constexpr std::string_view PLATFORM_NAME = "WINDOWS";
inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";

struct Settings {
    std::string host;
    std::uint16_t port = DEFAULT_PORT;
    std::string transport;
    std::string nickname;
    bool sound = true;
    bool motion = true;
    std::string version;
    std::string platform;
    bool operator==(const Settings&) const = default;
};

Settings default_settings();

// Field number 0 to 7 of an exact, case-sensitive key; nothing for every other key.
std::optional<int> settings_field_index(std::string_view key);

// The object form or the array form of the record; fields that do not appear keep their
// defaults. The error is for diagnostics only.
std::expected<Settings, std::string> parse_settings(std::string_view text);

// Compact JSON, keys in field order.
std::string settings_to_json(const Settings& settings);

// The argument of "configure": a JSON string holding a settings text.
std::expected<Settings, std::string> read_settings_arg(const nlohmann::json& args);

// The settings at start-up: the file's record, or the defaults when it is missing, unreadable
// or invalid; version and platform forced either way.
Settings load_settings(const std::filesystem::path& path);

// The checks and normalisation of "configure": host trimmed and checked, port non-zero,
// transport exact, nickname cut to 32 characters, version and platform forced.
std::expected<Settings, std::string> normalise_settings(Settings settings);

}  // namespace vexa::main
