#pragma once
// The steps of setup that need no window: configuration directory, settings, bridge token, the
// filled-in init script, the server link and the UDP endpoint.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "main/app_state.hpp"
#include "main/settings.hpp"
#include "network/link_state.hpp"
#include "platform/random.hpp"

namespace vexa::main {

inline constexpr const char* CONFIG_DIR_ENV = "VEXA_ROOM_CONFIG_DIR";
inline constexpr std::size_t BRIDGE_TOKEN_BYTES = 32;
inline constexpr std::string_view WEB_DATA_FOLDER = "webview";
// The HTTP client's limit for a whole request; market fetches and downloads set their own.
inline constexpr std::chrono::seconds HTTP_TIMEOUT_SECS{15};

struct SetupPlan {
    std::filesystem::path config_dir;
    std::filesystem::path settings_path;
    Settings settings;         // as loaded, version and platform forced
    std::string bridge_token;  // 44 characters
    std::string init_script;   // placeholders filled in
};

// Standard base64 of 32 random bytes; the bytes are wiped after use.
std::string make_bridge_token(base::RandomSource& random);

// `app_data_dir` is the per-user folder joined with the application identifier; it must
// resolve even when the variable chooses another directory. The directory is created.
std::expected<SetupPlan, std::string> prepare_setup(const EnvReader& env,
                                                    const std::expected<std::filesystem::path, std::string>& app_data_dir,
                                                    base::RandomSource& random);

// An idle server link whose tasks run on strands of `io` and resolve host names on `blocking`; its
// events reach the page while `state` lives.
std::shared_ptr<network::LinkState> make_link(const std::shared_ptr<AppState>& state, boost::asio::any_io_executor io,
                                              boost::asio::any_io_executor blocking);

// Binds the UDP socket to 0.0.0.0 with a port the system chooses, builds the endpoint, starts the
// thread "vexa-udp" on it and stores it in the slot. Any failure leaves the slot empty, silently.
void open_udp_endpoint(const std::shared_ptr<AppState>& state);

}  // namespace vexa::main
