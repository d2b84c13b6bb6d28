#pragma once
#include "main/app_state.hpp"

namespace vexa::main {

// The clean-up before exit: the component, then the link, then the UDP endpoint with its peers;
// never two locks at once. May wait (the component gets its grace period).
void shutdown_services(AppState& state);

}  // namespace vexa::main
