#include "main/setup.hpp"

#include <openssl/crypto.h>

#include <array>
#include <system_error>

#include "main/init_script.hpp"
#include "platform/base64.hpp"

namespace vexa::main {

std::string make_bridge_token(platform::RandomSource& random) {
    std::array<std::uint8_t, BRIDGE_TOKEN_BYTES> bytes{};
    random.fill(bytes);
    std::string token = platform::encode_base64(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

std::expected<SetupPlan, std::string> prepare_setup(const EnvReader& env,
                                                    const std::expected<std::filesystem::path, std::string>& app_data_dir,
                                                    platform::RandomSource& random) {
    const auto chosen = env(CONFIG_DIR_ENV);
    if (!app_data_dir) return std::unexpected(app_data_dir.error());
    SetupPlan plan;
    plan.config_dir = chosen ? std::filesystem::path(*chosen) : *app_data_dir;
    // An empty value names the working directory, which exists.
    if (!plan.config_dir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(plan.config_dir, error);
        if (error) return std::unexpected(error.message());
    }
    plan.settings_path = plan.config_dir / SETTINGS_FILE_NAME;
    plan.settings = load_settings(plan.settings_path);
    plan.bridge_token = make_bridge_token(random);
    plan.init_script = fill_init_script(INIT_SCRIPT, settings_to_json(plan.settings), plan.bridge_token);
    return plan;
}

}  // namespace vexa::main
