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

// How many market fetches run at once; more wait for a turn without holding a thread.
inline constexpr int FETCH_LANES = 4;

// The runtime of page calls (a few workers), the pool for work that may wait, and the lane of
// market fetches: a market server that never answers holds up to FETCH_LANES threads for its
// time limit, and those are never the ones downloads, saves, components or the exit need.
class Runtime {
public:
    Runtime();
    // The program never gets here (it ends with _Exit), so its exit waits for no fetch.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    boost::asio::io_context& io() { return io_; }
    boost::asio::thread_pool& blocking() { return blocking_; }
    boost::asio::thread_pool& fetching() { return fetching_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool blocking_;
    boost::asio::thread_pool fetching_;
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
