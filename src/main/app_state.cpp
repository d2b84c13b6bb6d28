/*
 * Reads environment variables and looks up the main window for the shared program state.
 */
#include "main/app_state.hpp"

#include <cstdlib>

namespace vexa::main {

// A variable that is set but empty gives an empty string, not nothing.
std::optional<std::string> read_process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The lookup uses the label "main".
std::shared_ptr<platform::WebWindow> find_main_window(platform::WebShell& app) {
    return app.find_window(MAIN_WINDOW_LABEL);
}

}  // namespace vexa::main
