#pragma once
// The program's native components: the bridge's ComponentHost over the component slot, and the
// hooks through which the server link and the direct path offer frames to the running component.
#include <memory>

#include "extensions/component_limits.hpp"
#include "main/app_state.hpp"
#include "network/link_services.hpp"
#include "udp/udp_endpoint.hpp"

namespace vexa::main {

// Components that reach the page, the link, the direct path and the main window of `state`, which
// must already hold its component slot. The state owns the result; the components' threads hold
// only weak references to what it gives them. Tests may lengthen the waits.
std::shared_ptr<ComponentHost> make_native_components(const std::shared_ptr<AppState>& state,
                                                      extensions::ComponentTimings timings = {});

// How the server link offers the running component its received kind-64 frames.
network::ComponentRouter link_component_router(std::weak_ptr<AppState> state);

// How the direct path offers the running component the frames of its peers, and tells it that a
// change of the local addresses closed them all.
udp::ComponentHooks udp_component_hooks(std::weak_ptr<AppState> state);

}  // namespace vexa::main
