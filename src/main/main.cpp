// The program: builds the application context on a thread of its own, then opens the main window.
#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "context/app_context.hpp"
#include "context/page_assets.hpp"
#include "platform/webkit/page_scheme.hpp"

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<vexa::context::AppContext> result;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = vexa::context::build_app_context(vexa::context::embedded_page_assets());
    } catch (const std::exception&) {
    }
    return nullptr;
}

// Runs build_app_context on a thread with an 8 MiB stack and waits for it.
std::optional<vexa::context::AppContext> build_context_on_own_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
    ContextJob job;
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack%s\n", std::strerror(rc));
        std::exit(101);
    }
    pthread_setname_np(thread, "build-context");
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

}  // namespace

int main(int argc, char** argv) {
    auto context = build_context_on_own_thread();
    if (!context) {
        std::fputs("error while running the application: failed to create the generated application context\n", stderr);
        return 101;
    }
    GError* error = nullptr;
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
        std::fprintf(stderr, "无法启动维克萨房间，请检查 Windows WebView2 运行时%s\n", error ? error->message : "");
        return 101;
    }
    WebKitWebContext* web_context = webkit_web_context_new();
    vexa::platform::register_page_scheme(web_context, *context->assets, context->configuration.content_security_policy);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), context->configuration.product_name.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 1120, 800);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), vexa::platform::PAGE_ENTRY_URL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
