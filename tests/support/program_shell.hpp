#pragma once
// The program's shell as main() builds it (the embedded page, the runtime, setup with the services
// the program has), for tests and benchmarks that drive it through its page under a display. GTK
// must be initialised first; one per process.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "context/page_assets.hpp"
#include "main/app/application.hpp"
#include "platform/webkit/window_icon.hpp"

namespace vexa::testing {

// Runs the GTK loop until `done` holds; false when `guard` passes first. With `poll`, `done` is
// also looked at every 10 ms, for conditions that other threads change without waking the loop.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds guard = std::chrono::minutes(1),
                       bool poll = false) {
    bool late = false;
    const guint deadline = g_timeout_add(
        static_cast<guint>(guard.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &late);
    const guint tick = poll ? g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr) : 0;
    bool met = done();
    while (!met && !late) {
        g_main_context_iteration(nullptr, TRUE);
        met = done();
    }
    if (!late) g_source_remove(deadline);
    if (tick) g_source_remove(tick);
    return met;
}

// Runs the GTK main loop until something ends it, as the program's exit does; false when `guard`
// passed first (the loop is then ended here).
inline bool run_until_quit(std::chrono::seconds guard) {
    bool quit_by_guard = false;
    const guint deadline = g_timeout_add_seconds(
        static_cast<guint>(guard.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        &quit_by_guard);
    gtk_main();
    if (!quit_by_guard) g_source_remove(deadline);
    return !quit_by_guard;
}

// Runs a program to its end while the GTK loop keeps turning (a window under test stays painted);
// its exit status (-1 when it did not exit or could not start) and its standard output, or the
// reason it could not start.
inline std::pair<int, std::string> run_program(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds guard = std::chrono::minutes(1)) {
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (!process) {
        const std::string text = error->message;
        g_error_free(error);
        return {-1, text};
    }
    struct Done {
        bool finished = false;
        std::string out;
    };
    // The callback may come after the guard gave up on the program: it owns its record.
    auto* held = new std::shared_ptr<Done>(std::make_shared<Done>());
    const std::shared_ptr<Done> done = *held;
    g_subprocess_communicate_utf8_async(
        process, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Done>> mine(static_cast<std::shared_ptr<Done>*>(data));
            Done& d = **mine;
            char* out = nullptr;
            if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr) && out)
                d.out = out;
            g_free(out);
            d.finished = true;
        },
        held);
    pump_until([&] { return done->finished; }, guard);
    const int status = done->finished && g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
    g_object_unref(process);
    return {status, done->out};
}

// Runs `body` as an async function in the page's own script world; its value as JSON, or the text
// of its error (a rejection, or no answer within `guard`).
inline std::expected<nlohmann::json, std::string> call_in_page(WebKitWebView* view, const std::string& body,
                                                               std::chrono::milliseconds guard = std::chrono::seconds(30)) {
    struct Call {
        bool done = false;
        std::expected<nlohmann::json, std::string> outcome = std::unexpected(std::string("no answer in time"));
    };
    // The callback may come after a late answer was given up on: it owns its record.
    auto* call = new std::shared_ptr<Call>(std::make_shared<Call>());
    const std::shared_ptr<Call> mine = *call;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(data));
            Call& c = **held;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                c.outcome = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
                g_free(text);
                g_object_unref(value);
            } else {
                c.outcome = std::unexpected(std::string(error ? error->message : "script failed"));
                g_clear_error(&error);
            }
            c.done = true;
        },
        call);
    pump_until([&] { return mine->done; }, guard);
    return mine->outcome;
}

// Call before the loop has run since the page was asked for.
inline void wait_until_loaded(WebKitWebView* view) {
    bool loaded = false;
    const gulong id = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                                           if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                                       }),
                                       &loaded);
    pump_until([&] { return loaded; });
    g_signal_handler_disconnect(view, id);
}

// Lets the page's own start reach its first connection attempt, then has the page close its plugin
// and disconnect for good (`window.vexaDisconnect`), so that a test drives the bridge's link alone:
// afterwards the page connects again only when the host reports "foreground". The status line's
// text, or why the page could not be quieted.
inline std::expected<nlohmann::json, std::string> quiet_page(WebKitWebView* view) {
    return call_in_page(view, R"(
        const status = document.getElementById('status');
        if (status.textContent === '正在连接…') {
          await new Promise((resolve) => new MutationObserver((_, observer) => {
            observer.disconnect();
            resolve();
          }).observe(status, {childList: true, characterData: true, subtree: true}));
        }
        await window.vexaDisconnect();
        return status.textContent;)");
}

// The web view inside the first top-level window that has one.
inline WebKitWebView* shown_web_view() {
    GList* windows = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    for (GList* w = windows; w && !found; w = w->next) {
        GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
        if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return found;
}

struct ProgramShell {
    context::AppContext context =
        context::build_app_context(context::embedded_page_assets(), platform::page_icon_source(context::embedded_page_assets()));
    app::Runtime runtime;
    app::Application application;
    WebKitWebView* view = nullptr;

    explicit ProgramShell(main::ServiceSet services = {})
        : application{context.configuration,
                      std::make_shared<platform::GtkWebShell>(*context.assets, context.configuration.content_security_policy,
                                                              context.window_icon, context.page_look),
                      runtime, std::move(services), nullptr} {
        if (auto done = app::setup_application(application); !done) throw std::runtime_error("setup failed: " + done.error());
        view = shown_web_view();
    }
};

// A program for suites that drive its bridge from the page: started, its page loaded and quieted
// (quiet_page). Never destroyed: the program's threads hold its state until the process ends.
inline ProgramShell* start_quiet_program() {
    auto* program = new ProgramShell();
    wait_until_loaded(program->view);
    if (const auto quiet = quiet_page(program->view); !quiet) throw std::runtime_error(quiet.error());
    return program;
}

}  // namespace vexa::testing
