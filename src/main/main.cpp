// The program: builds the application context on a thread of its own, sets the shell up when
// its event loop starts, and runs the loop until the program exits.
#include <gtk/gtk.h>
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "context/app_context.hpp"
#include "context/page_assets.hpp"
#include "main/app_state.hpp"
#include "main/init_script.hpp"
#include "main/native_call.hpp"
#include "main/page_events.hpp"
#include "main/resume_watch.hpp"
#include "main/setup.hpp"
#include "main/url.hpp"
#include "main/window_events.hpp"
#include "platform/random.hpp"
#include "platform/webkit/gtk_web_shell.hpp"
#include "platform/webkit/logind_session_lock.hpp"
#include "platform/webkit/page_scheme.hpp"

namespace {

using namespace vexa;

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;
constexpr int FATAL_STATUS = 101;
constexpr int RUNTIME_WORKERS = 2;
constexpr int BLOCKING_WORKERS = 8;

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(nullptr);
    std::_Exit(FATAL_STATUS);
}

struct ContextJob {
    std::optional<context::AppContext> result;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = context::build_app_context(context::embedded_page_assets());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed to build the application context: %s\n", error.what());
    }
    return nullptr;
}

// Runs build_app_context on a thread with an 8 MiB stack and waits for it.
context::AppContext build_context_on_own_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
    ContextJob job;
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.result) std::_Exit(FATAL_STATUS);
    return std::move(*job.result);
}

// The asynchronous runtime of page calls and the pool for work that may wait.
class Runtime {
public:
    Runtime() : work_(io_.get_executor()), blocking_(BLOCKING_WORKERS) {
        for (int i = 0; i < RUNTIME_WORKERS; ++i) workers_.emplace_back([this] { io_.run(); });
    }
    boost::asio::io_context& io() { return io_; }
    boost::asio::thread_pool& blocking() { return blocking_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool blocking_;
    std::vector<std::jthread> workers_;
};

struct Program {
    context::AppContext context;
    std::shared_ptr<platform::GtkWebShell> shell;
    Runtime* runtime = nullptr;
    std::shared_ptr<main::AppState> state;  // the state registry: one value, never released
};

std::expected<std::filesystem::path, std::string> app_data_dir(const std::string& identifier) {
    const char* base = g_get_user_config_dir();
    if (base == nullptr || *base == '\0') return std::unexpected(std::string("no per-user configuration folder"));
    return std::filesystem::path(base) / identifier;
}

void start_resume_watcher(const std::shared_ptr<main::AppState>& state) {
    std::thread watcher([weak = std::weak_ptr<main::AppState>(state)] {
        main::watch_resume(weak, main::system_resume_clock());
    });
    pthread_setname_np(watcher.native_handle(), "vexa-resume");
    watcher.detach();
}

std::expected<void, std::string> setup_application(Program& program) {
    auto plan = main::prepare_setup(main::read_process_env, app_data_dir(program.context.configuration.identifier),
                                    platform::system_random());
    if (!plan) return std::unexpected(plan.error());

    auto state = std::make_shared<main::AppState>();
    state->app = program.shell;
    state->bridge_token = plan->bridge_token;
    state->settings_path = plan->settings_path;
    state->settings = plan->settings;
    state->session_lock = std::make_shared<platform::LogindSessionLock>();
    state->events = std::make_shared<main::PageEventSink>(program.shell);
    state->blocking = &program.runtime->blocking();
    program.state = state;

    platform::WebWindowOptions window;
    window.label = std::string(main::MAIN_WINDOW_LABEL);
    window.url = platform::PAGE_ENTRY_URL;
    window.title = program.context.configuration.product_name;
    window.inner_size = {1120, 800};
    window.minimum_inner_size = {420, 620};
    window.data_directory = plan->config_dir / main::WEB_DATA_FOLDER;
    window.init_script = std::move(plan->init_script);
    window.bridge_script = std::string(main::BRIDGE_RELAY_SCRIPT);
    window.bridge_world = main::BRIDGE_WORLD;
    window.handler = main::BRIDGE_HANDLER;
    window.allow_navigation = [](const std::string& address) { return main::is_page_navigation(address); };
    window.on_message = [&program](std::string message, std::shared_ptr<platform::WebWindow> caller,
                                   std::function<void(std::string)> reply) {
        main::Invocation invocation{std::move(message), std::move(caller), reply};
        if (!main::route_invoke(invocation, program.state, program.runtime->io().get_executor()))
            reply(R"({"error":"unknown command","ok":false})");
    };
    window.on_event = [state](platform::WindowEvent event) { main::on_window_event(state, event); };
    if (auto created = program.shell->create_window(std::move(window)); !created) return std::unexpected(created.error());

    try {
        start_resume_watcher(state);
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that goes away must not end the program through a write on its socket or pipe.
    std::signal(SIGPIPE, SIG_IGN);
    static Program program{build_context_on_own_thread(), nullptr, nullptr, nullptr};

    GError* error = nullptr;
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error))
        fatal(std::string("无法启动维克萨房间，请检查 Windows WebView2 运行时: ") +
              (error ? error->message : "cannot open the display"));
    static Runtime runtime;
    program.runtime = &runtime;
    program.context.assets->setup();
    program.shell = std::make_shared<platform::GtkWebShell>(*program.context.assets,
                                                             program.context.configuration.content_security_policy);

    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer) -> gboolean {
            if (auto done = setup_application(program); !done) fatal("Failed to setup app: " + done.error());
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    gtk_main();
    // Detached threads still hold the state: end here without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(program.shell->exit_status());
}
