/*
 * Builds what start-up needs before any window exists. It picks and creates the configuration
 * directory, loads the settings there, makes a random bridge token and fills the settings and the
 * token into the init script. prepare_setup returns all of this as one plan, or an error text.
 * make_link and open_udp_endpoint build the server link and the UDP endpoint through
 * make_with_state_events, so each service gets a sink of its own and its page events stop once the
 * application state is gone.
 */
#include "main/setup.hpp"

#include <openssl/crypto.h>

#include <array>
#include <system_error>

#include "main/init_script.hpp"
#include "main/native_components.hpp"
#include "main/state_events.hpp"
#include "base/base64.hpp"
#include "platform/clock.hpp"
#include "udp/interface_addresses.hpp"
#include "udp/name_resolver.hpp"
#include "udp/posix_udp_socket.hpp"
#include "udp/udp_loop.hpp"

namespace vexa::main {

// 32 bytes make 44 base64 characters: 30 bytes form 10 groups of four characters, and the last 2
// bytes form one more group that ends in a single '='.
std::string make_bridge_token(base::RandomSource& random) {
    std::array<std::uint8_t, BRIDGE_TOKEN_BYTES> bytes{};
    random.fill(bytes);
    std::string token = base::encode_base64(bytes);
    // Only the raw bytes are wiped; OPENSSL_cleanse is used because a compiler may not drop it the
    // way it can drop a plain memset on a dead buffer.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

std::expected<SetupPlan, std::string> prepare_setup(const EnvReader& env,
                                                    const std::expected<std::filesystem::path, std::string>& app_data_dir,
                                                    base::RandomSource& random) {
    const auto chosen = env(CONFIG_DIR_ENV);
    // The app-data error wins even when the variable names a directory, so a set variable cannot
    // hide an unknown per-user folder.
    if (!app_data_dir) return std::unexpected(app_data_dir.error());
    SetupPlan plan;
    plan.config_dir = chosen ? std::filesystem::path(*chosen) : *app_data_dir;
    // An empty value names the working directory, which exists.
    if (!plan.config_dir.empty()) {
        std::error_code error;
        // The error_code overload turns a failure, such as a path below a regular file, into the
        // returned message instead of an exception; an existing directory is not an error.
        std::filesystem::create_directories(plan.config_dir, error);
        if (error) return std::unexpected(error.message());
    }
    plan.settings_path = plan.config_dir / SETTINGS_FILE_NAME;
    plan.settings = load_settings(plan.settings_path);
    plan.bridge_token = make_bridge_token(random);
    // The settings go in as JSON text, and the token is filled in after it has been made from
    // `random`.
    plan.init_script = fill_init_script(INIT_SCRIPT, settings_to_json(plan.settings), plan.bridge_token);
    return plan;
}

std::shared_ptr<network::LinkState> make_link(const std::shared_ptr<AppState>& state, boost::asio::any_io_executor io,
                                              boost::asio::any_io_executor blocking) {
    // The lambda runs once, inside the constructor of the block that holds both the sink and the
    // service, so moving the captured executors is safe and `events` is the sink that lives as
    // long as the link.
    return make_with_state_events<network::LinkState>(state, [&](base::EventSink& events) {
        return network::LinkServices{.io = std::move(io),
                                     .blocking = std::move(blocking),
                                     .events = events,
                                     .random = platform::system_random(),
                                     .clock = platform::steady_clock(),
                                     .route_to_component = link_component_router(state)};
    });
}

void open_udp_endpoint(const std::shared_ptr<AppState>& state) {
    auto socket = udp::open_udp_socket();
    // A socket that cannot be opened leaves the slot as it was, with no event and no error.
    if (!socket) return;
    auto endpoint = make_with_state_events<udp::UdpEndpoint>(state, [&](base::EventSink& events) {
        return udp::UdpServices{.socket = std::move(*socket),
                                .clock = platform::steady_clock(),
                                .random = platform::system_random(),
                                .events = events,
                                .interfaces = udp::system_interface_addresses(),
                                .resolver = udp::system_name_resolver(),
                                .component = udp_component_hooks(state)};
    });
    // The thread holds the endpoint from here on; without it the endpoint and its socket go at once.
    if (udp::start_udp_thread(endpoint)) state->udp.store(std::move(endpoint));
}

}  // namespace vexa::main
