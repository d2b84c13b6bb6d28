#pragma once
// The main window's events: presence on resize and focus, an orderly exit on close, the page
// loaded again when its web process ended.
#include <chrono>
#include <memory>
#include <string_view>

#include "main/app_state.hpp"

namespace vexa::main {

using platform::WindowEvent;

// Gives the page's disconnect hook up to 8 s, then always calls exitApp.
inline constexpr std::string_view CLOSE_SCRIPT =
    "Promise.race([Promise.resolve().then(()=>window.vexaDisconnect?.()),new Promise(r=>setTimeout(r,8000))])"
    ".catch(()=>{}).finally(()=>window.RedoviZaza.exitApp());";
inline constexpr std::chrono::milliseconds CLOSE_GRACE{8000};
// When the page never calls exitApp (a broken page, a reload at the wrong moment) the program
// still ends: the grace period plus time for the page's call and the clean-up it starts.
inline constexpr std::chrono::milliseconds CLOSE_DEADLINE = CLOSE_GRACE + std::chrono::milliseconds(4000);

// Runs on the UI thread. A close request never closes the window here; the window stays
// open until the program exits.
void on_window_event(const std::shared_ptr<AppState>& state, WindowEvent event);

}  // namespace vexa::main
