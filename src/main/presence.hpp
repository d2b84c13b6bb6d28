#pragma once
// Whether the user can see the program, as the page and the running component are told.
#include "main/app_state.hpp"

namespace vexa::main {

// Reads the main window's state and the session lock, tells the component, and pushes
// "background" or "foreground" when the state changed. `force` follows a resume from sleep:
// the component hears "background" first, and the page hears "foreground" again.
void update_presence(AppState& state, bool force);

}  // namespace vexa::main
