#pragma once
// The 21 methods behind "native_call", run after the caller gate.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "main/app_state.hpp"
#include "main/native_call.hpp"

namespace vexa::main {

inline constexpr const char* MEDIA_DIAGNOSTICS_ENV = "VEXA_ROOM_MEDIA_DIAGNOSTICS";

boost::asio::awaitable<NativeCallResult> run_method(Method method, std::shared_ptr<platform::WebWindow> caller,
                                                    std::shared_ptr<AppState> state, const nlohmann::json& args);

// The "update" event of "checkUpdate".
nlohmann::json update_event();

// The "windowState" answer's monitor: {"position":{"x","y"},"size":{"width","height"}} or null.
nlohmann::json monitor_json(const std::optional<platform::MonitorArea>& monitor);

}  // namespace vexa::main
