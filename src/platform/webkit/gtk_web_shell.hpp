#pragma once
// The web-view shell on GTK 3 and WebKitGTK: one top-level window per label, each with its own
// web view on the embedded page.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "context/app_context.hpp"
#include "context/page_assets.hpp"
#include "context/page_look.hpp"
#include "platform/web_shell.hpp"
#include "platform/webkit/ui_thread.hpp"

namespace vexa::platform {

struct WebWindowOptions {
    std::string label;
    std::string url;  // the document to open
    std::string title;
    Size inner_size;
    Size minimum_inner_size;
    std::filesystem::path data_directory;  // all of the web engine's data for this window
    std::string init_script;               // page world, top frame, before the page's scripts
    // A script in an isolated world of the top frame, the only one that can reach `handler`.
    std::string bridge_script;
    std::string bridge_world;
    std::string handler;
    // Whether the web view may go to `address`; asked for every navigation.
    std::function<bool(const std::string& address)> allow_navigation;
    // Whether the document the web view shows at `address` may use the microphone. Asked only for
    // requests of the microphone alone; every other capture request is refused.
    std::function<bool(const std::string& address)> allow_microphone;
    // A message to `handler`, the window it came from, and its reply (callable once, from any thread).
    std::function<void(std::string message, std::shared_ptr<WebWindow> window, std::function<void(std::string)> reply)>
        on_message;
    // Called on the UI thread. A close request never closes the window by itself.
    std::function<void(WindowEvent)> on_event;
};

class GtkWebWindow;

class GtkWebShell final : public WebShell, public std::enable_shared_from_this<GtkWebShell> {
public:
    // Construct on the UI thread after gtk_init; `assets` must outlive the shell. Every window
    // shows `default_icon` when there is one, and starts with the page's look.
    GtkWebShell(const context::PageAssets& assets, std::string policy,
                const std::optional<context::RgbaImage>& default_icon = std::nullopt, context::PageLook look = {});

    // On the UI thread.
    std::expected<std::shared_ptr<WebWindow>, std::string> create_window(WebWindowOptions options);

    std::shared_ptr<WebWindow> find_window(std::string_view label) override;
    void exit(int status) override;
    void run_later(std::chrono::milliseconds delay, std::function<void()> task) override;

    // The status that exit() asked for; 0 when the loop ended otherwise.
    int exit_status() const;

    // After the event loop: closes every window and waits, at most `bound`, until what the
    // pages stored has reached the disk.
    void close_windows(std::chrono::milliseconds bound);

private:
    UiThread ui_;
    const context::PageAssets& assets_;
    std::string policy_;
    context::PageLook look_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows_;
    int exit_status_ = 0;
};

}  // namespace vexa::platform
