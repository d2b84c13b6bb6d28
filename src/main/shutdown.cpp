#include "main/shutdown.hpp"

namespace vexa::main {

void shutdown_services(AppState& state) {
    if (state.component_slot) state.component_slot->stop_active();
    if (state.link) state.link->stop();
    std::lock_guard lock(state.udp_mutex);
    if (state.udp) state.udp->close();
}

}  // namespace vexa::main
