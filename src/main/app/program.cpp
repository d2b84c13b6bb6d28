#include "main/app/program.hpp"

#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "context/app_context.hpp"
#include "context/page_assets.hpp"
#include "main/app/context_thread.hpp"
#include "platform/webkit/engine_language.hpp"
#include "platform/webkit/window_icon.hpp"

namespace vexa::app {

namespace {

constexpr int FATAL_STATUS = 101;

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(nullptr);
    std::_Exit(FATAL_STATUS);
}

context::AppContext build_context() {
    auto built = run_on_context_thread([] {
        const auto& page = context::embedded_page_assets();
        return context::build_app_context(page, platform::page_icon_source(page));
    });
    if (!built) fatal("unable to create thread with 8MiB stack: " + built.error());
    if (!*built) std::_Exit(FATAL_STATUS);
    return std::move(**built);
}

}  // namespace

void run_program(int argc, char** argv, ProgramHooks hooks) {
    // A peer that goes away must not end the program through a write on its socket or pipe.
    std::signal(SIGPIPE, SIG_IGN);
    static context::AppContext context = build_context();
    // While this is the only thread, and before the web engine starts its processes.
    platform::use_engine_language(context.page_look.language.value_or(""));

    // Child components attach to the window by its X11 id; X11 (XWayland on Wayland) comes first.
    gdk_set_allowed_backends("x11,*");
    GError* error = nullptr;
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error))
        fatal(std::string("无法启动维克萨房间，请检查 Windows WebView2 运行时: ") +
              (error ? error->message : "cannot open the display"));
    static Runtime runtime;
    context.assets->setup();
    static Application application{
        context.configuration,
        std::make_shared<platform::GtkWebShell>(*context.assets, context.configuration.content_security_policy,
                                                context.window_icon, context.page_look),
        runtime, {}, nullptr};
    static ProgramHooks program_hooks = std::move(hooks);

    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer) -> gboolean {
            if (auto done = setup_application(application); !done) fatal("Failed to setup app: " + done.error());
            if (program_hooks.after_setup) program_hooks.after_setup(application);
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    gtk_main();
    // A page's last writes to its storage (a closed plugin, a saved setting) must outlive the exit.
    application.shell->close_windows(std::chrono::seconds(5));
    // Detached threads still hold the state: end here without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(application.shell->exit_status());
}

}  // namespace vexa::app
