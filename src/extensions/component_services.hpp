#pragma once
// What native components reach beyond themselves: the page, the room (server link and direct
// peers), the main window, the host's environment, and the system's processes, threads, random
// and time. The shell builds one set; it lives as long as the application state, and a component's
// reader thread holds it weakly, so a reader stops once the state is gone.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_sink.hpp"
#include "extensions/component_limits.hpp"
#include "platform/child_process.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/web_shell.hpp"
#include "wire/packet.hpp"

namespace vexa::extensions {

// Where a component's frames leave. Each answers at once.
struct RoomRoutes {
    // Straight to a member over the direct path: false when there is no UDP endpoint or the
    // frame could not be sent that way.
    std::function<bool(std::string_view peer, const wire::Packet& packet)> send_via_peer;
    // Onto the server link's queues: false when nothing was queued.
    std::function<bool(wire::Packet packet)> enqueue_packet;
    // The link's current queue delay in milliseconds.
    std::function<std::uint64_t()> link_queue_delay_ms;
};

// Starts `body` on a thread of its own that nobody joins; false when no thread could be made.
using ThreadStarter = std::function<bool(std::function<void()> body)>;
bool start_detached_thread(std::function<void()> body);

struct ComponentServices {
    base::EventSink& events;
    base::RandomSource& random;
    RoomRoutes routes;
    // The window labelled "main", or nothing.
    std::function<std::shared_ptr<platform::WebWindow>()> main_window;
    // The host's environment, read when a component starts.
    std::function<std::optional<std::string>(const char* name)> env;
    platform::ChildSpawner spawn = platform::spawn_child;
    ThreadStarter start_thread = start_detached_thread;
    std::function<std::int64_t()> wall_clock_ms = platform::wall_clock_ms;
    ComponentTimings timings = {};
};

}  // namespace vexa::extensions
