#pragma once
// The running program: the application context, the web-view shell, the asynchronous runtime
// and, once setup has run, the shared state.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.hpp"
#include "main/app_state.hpp"
#include "main/services.hpp"
#include "platform/webkit/gtk_web_shell.hpp"

namespace vexa::app {

// The runtime of page calls (a few workers) and the pool for work that may wait.
class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    boost::asio::io_context& io() { return io_; }
    boost::asio::thread_pool& blocking() { return blocking_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool blocking_;
    std::vector<std::jthread> workers_;
};

struct Application {
    const context::AppConfiguration& configuration;
    std::shared_ptr<platform::GtkWebShell> shell;
    Runtime& runtime;
    main::ServiceSet services;
    // The shell's state registry: one value, registered by setup and never released.
    std::shared_ptr<main::AppState> state;
};

// Runs once on the UI thread when the event loop starts: configuration directory, settings,
// token, HTTP client, state with its server link, UDP endpoint with its thread "vexa-udp", main
// window and resume watcher. The runtime must outlive the state's link (see shutdown_services).
std::expected<void, std::string> setup_application(Application& app);

}  // namespace vexa::app
