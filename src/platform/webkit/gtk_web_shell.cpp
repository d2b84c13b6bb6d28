/*
 * Implements WebShell over GTK and WebKitGTK. GtkWebShell makes each GtkWebWindow, runs its build
 * once, and keeps it by label in a map guarded by mutex_; close_windows empties the map, destroys
 * the widgets and drains the main loop. build wires a fresh web context, the page scheme, scripts,
 * settings and a top-level window, whose GTK and WebKit signals become navigation and capture
 * decisions, page messages and WindowEvent values. Other threads reach a window through ui_: post
 * for work that returns at once and holds the window by shared_ptr, and run for queries whose
 * answer the caller waits for.
 */
#include "platform/webkit/gtk_web_shell.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "platform/child_process.hpp"
#include "platform/webkit/page_scheme.hpp"
#include "platform/webkit/unpoliced_network.hpp"
#include "platform/webkit/window_icon.hpp"

namespace vexa::platform {

namespace {

// The UI-thread queries return this while the widget has no GdkWindow, that is before it is
// realised or after it is destroyed.
std::unexpected<std::string> not_ready() { return std::unexpected(std::string("window is not shown")); }

// Frame extents are in logical pixels; the answers of the window queries are physical.
int physical(int logical, int scale) { return logical * scale; }

}  // namespace

// One top-level GTK window holding one WebKit view; enable_shared_from_this lets posted tasks and
// the window handed to on_message keep it alive after the shell lets it go.
class GtkWebWindow final : public WebWindow, public std::enable_shared_from_this<GtkWebWindow> {
public:
    // Only stores the options; the widgets are made by build, which create_window calls before the
    // window is registered or handed out.
    GtkWebWindow(const UiThread& ui, WebWindowOptions options) : ui_(ui), options_(std::move(options)) {}

    ~GtkWebWindow() override = default;

    std::expected<void, std::string> build(const context::PageAssets& assets, const std::string& policy,
                                           const context::PageLook& look);

    std::string label() const override { return options_.label; }

    // The captured shared_ptr keeps the window alive until the posted task runs, even if the shell
    // drops it meanwhile.
    void evaluate_script(std::string script, ScriptDone done) override {
        ui_.post([self = shared_from_this(), script = std::move(script), done = std::move(done)]() mutable {
            self->evaluate_on_ui(script, std::move(done));
        });
    }

    // Loads options_.url, the window's first address, not the current one; the view_ check makes a
    // reload still queued after close_windows do nothing.
    void reload() override {
        ui_.post([self = shared_from_this()] {
            if (self->view_) webkit_web_view_load_uri(self->view_, self->options_.url.c_str());
        });
    }

    // Read from the copy the UI thread keeps, so the caller gate of a page call does not wait for
    // the UI thread.
    std::expected<std::string, std::string> current_url() override {
        // uri_mutex_ guards uri_ against keep_uri writing it on the UI thread; the answer reflects
        // the last notify::uri the UI thread has handled.
        std::lock_guard lock(uri_mutex_);
        if (!uri_) return std::unexpected(std::string("no document"));
        return *uri_;
    }

    // gtk_window_fullscreen and gtk_window_unfullscreen only ask the window manager, so the state
    // bit that is_fullscreen reads changes later, if at all.
    std::expected<void, std::string> set_fullscreen(bool enabled) override {
        return ui_.run([this, enabled]() -> std::expected<void, std::string> {
            if (enabled) gtk_window_fullscreen(GTK_WINDOW(window_));
            else gtk_window_unfullscreen(GTK_WINDOW(window_));
            return {};
        });
    }

    // Both test a bit of the GdkWindow's state on the UI thread; before the window is realised
    // they answer the not_ready error rather than false.
    std::expected<bool, std::string> is_fullscreen() override { return state_has(GDK_WINDOW_STATE_FULLSCREEN); }
    std::expected<bool, std::string> is_minimized() override { return state_has(GDK_WINDOW_STATE_ICONIFIED); }
    std::expected<bool, std::string> is_visible() override {
        return ui_.run([this]() -> std::expected<bool, std::string> { return gtk_widget_get_visible(window_) != FALSE; });
    }

    // Position and size each make their own frame query, so a move between two calls can give a
    // pair taken at different moments.
    std::expected<Point, std::string> outer_position() override {
        const auto frame = outer_frame();
        if (!frame) return std::unexpected(frame.error());
        return Point{frame->x, frame->y};
    }

    std::expected<Size, std::string> outer_size() override {
        const auto frame = outer_frame();
        if (!frame) return std::unexpected(frame.error());
        return Size{frame->width, frame->height};
    }

    std::expected<std::optional<MonitorArea>, std::string> current_monitor() override {
        return ui_.run([this]() -> std::expected<std::optional<MonitorArea>, std::string> {
            GdkWindow* gdk = gtk_widget_get_window(window_);
            if (!gdk) return not_ready();
            GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
            // A display may name no monitor for the window; that is an empty answer, not an error.
            if (!monitor) return std::optional<MonitorArea>();
            GdkRectangle area;
            gdk_monitor_get_geometry(monitor, &area);
            // Example: a monitor at logical 1920,0 sized 1280x800 with scale 2 is reported at
            // 3840,0 sized 2560x1600.
            const int scale = gdk_monitor_get_scale_factor(monitor);
            return MonitorArea{{physical(area.x, scale), physical(area.y, scale)},
                               {physical(area.width, scale), physical(area.height, scale)}};
        });
    }

    // GTK's scale is an integer, so this answers whole numbers such as 1.0 or 2.0.
    std::optional<double> scale_factor() override {
        return ui_.run([this]() -> std::optional<double> { return gtk_widget_get_scale_factor(window_); });
    }

    std::optional<std::uint64_t> native_window_id() override {
        return ui_.run([this]() -> std::optional<std::uint64_t> {
            GdkWindow* gdk = gtk_widget_get_window(window_);
            // Only an X11 GdkWindow has an XID; under another GDK backend, or before the window is
            // realised, the answer is empty.
            if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
            return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk));
        });
    }

private:
    // The window with its decorations, in physical pixels.
    std::expected<GdkRectangle, std::string> outer_frame() {
        return ui_.run([this]() -> std::expected<GdkRectangle, std::string> {
            GdkWindow* gdk = gtk_widget_get_window(window_);
            if (!gdk) return not_ready();
            GdkRectangle frame;
            // Example: frame extents at 10,20 sized 800x600 on a window of scale 2 become 20,40
            // sized 1600x1200.
            gdk_window_get_frame_extents(gdk, &frame);
            const int scale = gdk_window_get_scale_factor(gdk);
            return GdkRectangle{physical(frame.x, scale), physical(frame.y, scale), physical(frame.width, scale),
                                physical(frame.height, scale)};
        });
    }

    std::expected<bool, std::string> state_has(GdkWindowState flag) {
        return ui_.run([this, flag]() -> std::expected<bool, std::string> {
            GdkWindow* gdk = gtk_widget_get_window(window_);
            if (!gdk) return not_ready();
            // The state is a bit mask, so several flags may be set at once; only the asked one is
            // tested.
            return (gdk_window_get_state(gdk) & flag) != 0;
        });
    }

    void evaluate_on_ui(const std::string& script, ScriptDone done) {
        // Without a callback the engine hands back no value to convert: the common case of page events.
        if (!done) {
            webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
            return;
        }
        // The callback goes to the heap because the GLib callback carries only a raw pointer; the
        // completion lambda takes it back into a unique_ptr, so it is freed on every path once the
        // evaluation finishes.
        auto* boxed = new ScriptDone(std::move(done));
        webkit_web_view_evaluate_javascript(
            view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
                GError* error = nullptr;
                // The returned value is not used; it is only released to balance the reference the
                // finish call hands back.
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                std::expected<void, std::string> outcome;
                // A value that cannot be carried back (a promise, say) still means the script ran.
                if (error && !g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT))
                    outcome = std::unexpected(std::string(error->message));
                if (error) g_error_free(error);
                if (value) g_object_unref(value);
                if (*done) (*done)(outcome);
            },
            boxed);
    }

    // Only navigations and new-window requests are judged; returning FALSE leaves other decisions,
    // such as responses, to WebKit.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* self = static_cast<GtkWebWindow*>(data);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A navigation goes ahead only when allow_navigation is set and accepts the address;
        // otherwise, and also for a request with no address, it is ignored and TRUE stops further
        // handlers.
        if (uri && self->options_.allow_navigation && self->options_.allow_navigation(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // WebKitGTK refuses capture unless the program answers. The request names no frame: frames of
    // another origin (a plugin's opaque one) are stopped by WebKit's permission policy before they
    // ask, and the web view's own document must be our page.
    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
        // Other permission kinds return FALSE, leaving them to WebKit's own handling.
        if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
        auto* self = static_cast<GtkWebWindow*>(data);
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        // Granted only when audio alone is asked: a request that also wants a camera or the screen
        // is denied whole, even where the microphone alone would be allowed.
        const bool microphone_only = webkit_user_media_permission_is_for_audio_device(media) &&
                                     !webkit_user_media_permission_is_for_video_device(media) &&
                                     !webkit_user_media_permission_is_for_display_device(media);
        // The view's current address decides, so allow_microphone judges the top document, not
        // whichever frame asked.
        const char* uri = webkit_web_view_get_uri(view);
        if (microphone_only && uri && self->options_.allow_microphone && self->options_.allow_microphone(uri))
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        std::string message;
        // A message that is not a string reaches on_message as an empty string rather than being
        // dropped.
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            message = text;
            g_free(text);
        }
        // Without on_message, FALSE leaves the reply unclaimed; otherwise the handler gets the
        // text, the window and an answer function, and TRUE claims the reply.
        if (!self->options_.on_message) return FALSE;
        self->options_.on_message(std::move(message), self->shared_from_this(),
                                  answer_later(self->ui_, reply, jsc_value_get_context(value)));
        return TRUE;
    }

    // The reply and its script context belong to the UI thread: they are answered and released
    // there, whichever thread gives the answer.
    static std::function<void(std::string)> answer_later(const UiThread& ui, WebKitScriptMessageReply* reply,
                                                         JSCContext* context) {
        struct Pending {
            WebKitScriptMessageReply* reply;
            JSCContext* context;
        };
        // Both are referenced so they stay valid after on_message returns; the shared_ptr's
        // deleter drops these references and frees the Pending.
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        // The deleter runs wherever the last copy of the answer function dies; off the UI thread
        // it posts the release instead of doing it there.
        auto pending = std::shared_ptr<Pending>(new Pending{reply, context}, [ui](Pending* p) {
            const auto release = [p] {
                webkit_script_message_reply_unref(p->reply);
                g_object_unref(p->context);
                delete p;
            };
            if (ui.is_current()) release();
            else ui.post(release);
        });
        // The answer may be called from any thread; each call posts a task that makes a JS string
        // in the reply's context and returns it through the reply.
        return [ui, pending](std::string text) {
            ui.post([pending, text = std::move(text)] {
                JSCValue* answer = jsc_value_new_string(pending->context, text.c_str());
                webkit_script_message_reply_return_value(pending->reply, answer);
                g_object_unref(answer);
            });
        };
    }

    // Until the page paints, GTK shows the window's own background and then the web view's.
    void show_background(const context::RgbColour& colour) {
        // Example: RGB 255,128,0 gives GdkRGBA 1.0, about 0.502, 0.0, 1.0 and the CSS rule colour
        // #ff8000.
        const GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1.0};
        webkit_web_view_set_background_color(view_, &rgba);
        // With each channel in 0 to 255, the rule is 37 characters, well within the 64 bytes.
        char css[64];
        std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", colour.red, colour.green, colour.blue);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css, -1, nullptr);
        // Application priority puts this rule above the theme's window background.
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The style context holds its own reference to the provider, so the local one is dropped.
        g_object_unref(provider);
    }

    // Called from GTK and WebKit signal handlers, so on_event runs on the UI thread; a window with
    // no on_event drops its events.
    static void forward_event(GtkWebWindow* self, WindowEvent event) {
        if (self->options_.on_event) self->options_.on_event(event);
    }

    // A process the program ends itself (with the view) is no news to it.
    static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        forward_event(static_cast<GtkWebWindow*>(data), WindowEvent::page_process_ended);
    }

    // On the UI thread, whenever the web view's address changes.
    static void keep_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        std::lock_guard lock(self->uri_mutex_);
        // A view with no address stores nothing, so current_url then answers "no document".
        self->uri_ = uri ? std::optional<std::string>(uri) : std::nullopt;
    }

    UiThread ui_;
    WebWindowOptions options_;
    std::mutex uri_mutex_;
    std::optional<std::string> uri_;  // the web view's address, as the UI thread last saw it
    // Both stay null until build; once added to the window, the view is destroyed along with it.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // The last size seen by configure-event, so that only a change of width or height counts as a
    // resize.
    int last_width_ = 0;
    int last_height_ = 0;
    // GtkWebShell reaches window_ and view_ in close_windows.
    friend class GtkWebShell;
};

}  // namespace vexa::platform

namespace vexa::platform {

std::expected<void, std::string> GtkWebWindow::build(const context::PageAssets& assets, const std::string& policy,
                                                   const context::PageLook& look) {
    // Each window gets its own data manager and web context, rooted in its data directory with the
    // cache under cache/.
    const std::string data_dir = options_.data_directory.string();
    const std::string cache_dir = (options_.data_directory / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds the data manager, so the local reference can go.
    g_object_unref(data);
    register_page_scheme(context, assets, policy);
    // The page's language for navigator.language, Intl's default and Accept-Language. (The engine's
    // translated texts follow the process locale instead: see engine_language.hpp.)
    if (look.language) {
        // A one-element list ended by nullptr, the form the call takes.
        const char* const languages[] = {look.language->c_str(), nullptr};
        webkit_web_context_set_preferred_languages(context, languages);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The init script runs in the page's own world, in the top frame only, before any of the
    // page's scripts.
    WebKitUserScript* page_script =
        webkit_user_script_new(options_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page_script);
    webkit_user_script_unref(page_script);
    // With no handler name, the bridge script and its message handler are left out, and the page
    // gets no reply channel.
    if (!options_.handler.empty()) {
        WebKitUserScript* relay = webkit_user_script_new_for_world(
            options_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, options_.bridge_world.c_str(), nullptr, nullptr);
        webkit_user_content_manager_add_script(content, relay);
        webkit_user_script_unref(relay);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, options_.handler.c_str(),
                                                                                    options_.bridge_world.c_str())) {
            // On failure the content manager and context made above are released before returning;
            // no settings or view exist yet.
            g_object_unref(content);
            g_object_unref(context);
            return std::unexpected(std::string("cannot register the page's message handler"));
        }
        // The detailed signal name makes on_message hear only this handler's messages.
        const std::string signal = "script-message-with-reply-received::" + options_.handler;
        g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);
    }

    WebKitSettings* settings = webkit_settings_new();
    // The build ends here, before any view exists, if the unpoliced network cannot be switched
    // off.
    if (auto closed = switch_off_unpoliced_network(settings); !closed) {
        g_object_unref(settings);
        g_object_unref(content);
        g_object_unref(context);
        return std::unexpected(closed.error());
    }
    // Capture exists only where the program answers its permission requests (below).
    webkit_settings_set_enable_media_stream(settings, TRUE);
    // The view takes its own references to the context, content manager and settings, so the three
    // local ones are released below.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    // Handlers get the raw this; GtkWebShell keeps the window by shared_ptr in windows_ until
    // close_windows has destroyed the widgets.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(keep_uri), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    // The default size is the first inner size; the minimum-size hint keeps the user from
    // shrinking the window below minimum_inner_size.
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.inner_size.width, options_.inner_size.height);
    GdkGeometry minimum{};
    minimum.min_width = options_.minimum_inner_size.width;
    minimum.min_height = options_.minimum_inner_size.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    if (look.background) show_background(*look.background);

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         forward_event(static_cast<GtkWebWindow*>(data), WindowEvent::close_requested);
                         return TRUE;  // the window stays open; the program exits in order
                     }),
                     this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
                         auto* self = static_cast<GtkWebWindow*>(data);
                         // configure-event also fires on moves. Example: a move at 800x600 leaves
                         // both equal and sends nothing; a drag to 801x600 sends one resized and
                         // stores the new width.
                         if (event->width != self->last_width_ || event->height != self->last_height_) {
                             self->last_width_ = event->width;
                             self->last_height_ = event->height;
                             forward_event(self, WindowEvent::resized);
                         }
                         return FALSE;
                     }),
                     this);
    // Minimising and restoring change no size here, unlike on other systems: count them as resizes.
    g_signal_connect(window_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                         // changed_mask holds the bits that changed, so maximising or going
                         // fullscreen alone sends nothing.
                         if (event->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN))
                             forward_event(static_cast<GtkWebWindow*>(data), WindowEvent::resized);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         forward_event(static_cast<GtkWebWindow*>(data), WindowEvent::focused);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         forward_event(static_cast<GtkWebWindow*>(data), WindowEvent::unfocused);
                         return FALSE;
                     }),
                     this);

    webkit_web_view_load_uri(view_, options_.url.c_str());
    // Showing the top-level window realises it, after which the GdkWindow-based queries stop
    // answering not_ready.
    gtk_widget_show_all(window_);
    return {};
}

// The default icon is set once, before any window exists; the assets, policy and look are shared
// by every window built afterwards.
GtkWebShell::GtkWebShell(const context::PageAssets& assets, std::string policy,
                         const std::optional<context::RgbaImage>& default_icon, context::PageLook look)
    : assets_(assets), policy_(std::move(policy)), look_(std::move(look)) {
    if (default_icon) set_default_window_icon(*default_icon);
}

std::expected<std::shared_ptr<WebWindow>, std::string> GtkWebShell::create_window(WebWindowOptions options) {
    // The label is copied first because options is moved into the window; a failed build returns
    // its error and the window is never registered.
    std::string label = options.label;
    {
        std::lock_guard lock(mutex_);
        if (windows_.contains(label)) return std::unexpected("a window labelled `" + label + "` already exists");
    }
    auto window = std::make_shared<GtkWebWindow>(ui_, std::move(options));
    if (auto built = window->build(assets_, policy_, look_); !built) return std::unexpected(built.error());
    std::lock_guard lock(mutex_);
    windows_.emplace(std::move(label), window);
    return window;
}

// Returns a shared_ptr, so a caller keeps the window alive after close_windows has emptied the
// map.
std::shared_ptr<WebWindow> GtkWebShell::find_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    return it->second;
}

// Only records the status for exit_status and posts gtk_main_quit; a later call overwrites an
// earlier status.
void GtkWebShell::exit(int status) {
    {
        std::lock_guard lock(mutex_);
        exit_status_ = status;
    }
    ui_.post([] { gtk_main_quit(); });
}

void GtkWebShell::run_later(std::chrono::milliseconds delay, std::function<void()> task) {
    ui_.post_after(delay, std::move(task));
}

void GtkWebShell::close_windows(std::chrono::milliseconds bound) {
    std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock empties the map at once, so find_window answers nothing from
        // here on while the widgets are destroyed outside the lock.
        windows.swap(windows_);
    }
    for (auto& [label, window] : windows) {
        window->view_ = nullptr;  // a reload still queued finds no view
        // Destroying the top-level window also destroys the view it contains.
        gtk_widget_destroy(window->window_);
    }
    // Clearing drops the map's references; a window still held by a queued task lives until that
    // task runs.
    windows.clear();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // The page's local storage is written by the engine's network process on a timer; it writes
    // what is pending when it ends, which it does once its last context is gone (above).
    wait_for_children_named("WebKitNetworkPr", bound);
}

// Read under the same mutex that exit writes it under, so a status set on another thread is seen.
int GtkWebShell::exit_status() const {
    std::lock_guard lock(mutex_);
    return exit_status_;
}

}  // namespace vexa::platform
