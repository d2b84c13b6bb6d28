#include "main/shutdown.hpp"

namespace vexa::main {

void shutdown_services(AppState& state) {
    if (state.components) state.components->stop_active();
    // Before the runtime goes: a running link task holds a strand of it.
    network::stop_link(*state.link);
    udp::shutdown_udp(state.udp);
}

}  // namespace vexa::main
