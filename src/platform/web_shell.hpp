#pragma once
// The web-view shell as the rest of the program sees it: windows found by label, script
// evaluation, window queries and process exit. The GTK/WebKitGTK implementation lives in
// webkit/; tests use FakeWebShell.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::platform {

struct Point {
    int x = 0;
    int y = 0;
};
struct Size {
    int width = 0;
    int height = 0;
};
struct MonitorArea {
    Point position;
    Size size;
};

// What happened to a window, as far as the program cares. `page_process_ended`: the web process
// behind its page ended without being asked to (a crash, the system's memory limit); the window
// shows its last frame and answers nothing until its page is loaded again.
enum class WindowEvent { resized, focused, unfocused, close_requested, page_process_ended, other };

using ScriptDone = std::function<void(std::expected<void, std::string>)>;

// One window with its web view. Every member may be called from any thread; queries that must
// run on the UI thread wait for it when called elsewhere, so the UI thread never waits on them.
class WebWindow {
public:
    virtual ~WebWindow() = default;
    virtual std::string label() const = 0;
    // Queues the script for the page's own script world and returns at once. `done`, when given,
    // learns on the UI thread whether the script ran.
    virtual void evaluate_script(std::string script, ScriptDone done = {}) = 0;
    // Loads the window's first document again, in a new web process when the last one ended.
    // Returns at once.
    virtual void reload() = 0;
    // The address of the document the web view shows now.
    virtual std::expected<std::string, std::string> current_url() = 0;
    virtual std::expected<void, std::string> set_fullscreen(bool enabled) = 0;
    virtual std::expected<bool, std::string> is_fullscreen() = 0;
    virtual std::expected<bool, std::string> is_visible() = 0;
    virtual std::expected<bool, std::string> is_minimized() = 0;
    // Outer position and size in physical pixels.
    virtual std::expected<Point, std::string> outer_position() = 0;
    virtual std::expected<Size, std::string> outer_size() = 0;
    // The monitor the window is on; nothing when the system names none.
    virtual std::expected<std::optional<MonitorArea>, std::string> current_monitor() = 0;
    virtual std::optional<double> scale_factor() = 0;
    // The system's id of the top-level window (the X11 window id), for child processes that
    // attach their own windows to it; nothing when the window has none.
    virtual std::optional<std::uint64_t> native_window_id() = 0;
};

class WebShell {
public:
    virtual ~WebShell() = default;
    // The window with this label, or nothing (before it is made, or after it is gone).
    virtual std::shared_ptr<WebWindow> find_window(std::string_view label) = 0;
    // Ends the event loop and the process with `status`.
    virtual void exit(int status) = 0;
    // Runs `task` on the UI thread once `delay` has passed.
    virtual void run_later(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

}  // namespace vexa::platform
