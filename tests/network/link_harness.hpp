/*
 * Runs one LinkState the way the shell would: an io_context served by two threads, a two-thread
 * pool for blocking work, and a recording sink that receives every event. A test calls connect,
 * then observes the link only through recorded events, using mark, of_type, wait_closed,
 * wait_packets and wait_until. The destructor stops the link, lets the io_context drain, and joins
 * all threads. Nothing reads the link's state directly except through link() and shared_link().
 */
#pragma once
// A server link as the shell runs it: a runtime of two threads, a blocking pool, a recording event
// sink; with helpers to wait for the page events of the link.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "network/link_state.hpp"
#include "platform/clock.hpp"
#include "base/event_sink.hpp"
#include "platform/random.hpp"
#include "base/base64.hpp"
#include "wire/frame.hpp"

namespace vexa::network::testing {

using namespace std::chrono_literals;
using nlohmann::json;

class LinkHarness {
public:
    // events_, pool_ and io_ are declared before work_ and link_, so they exist when the
    // initialisers use them. The work guard keeps io_.run() from returning while nothing is
    // queued. The threads start only after link_ is built.
    explicit LinkHarness(LinkTimings timings = {}, Resolver resolve = system_resolve,
                         platform::Clock& clock = platform::steady_clock())
        : work_(io_.get_executor()),
          link_(std::make_shared<LinkState>(LinkServices{.io = io_.get_executor(),
                                                         .blocking = pool_.get_executor(),
                                                         .events = events_,
                                                         .random = platform::system_random(),
                                                         .clock = clock,
                                                         .route_to_component = {},
                                                         .resolve = std::move(resolve),
                                                         .timings = timings})) {
        for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
    }

    // Releasing the guard lets run() return once queued handlers finish. The loop waits up to 500
    // × 10ms = 5s for that before forcing stop, then joins the io threads and the pool.
    ~LinkHarness() {
        stop_link(*link_);
        work_.reset();
        for (int i = 0; i < 500 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
        io_.stop();
        for (auto& thread : threads_) thread.join();
        pool_.join();
    }

    LinkState& link() { return *link_; }
    const std::shared_ptr<LinkState>& shared_link() { return link_; }
    base::RecordingEventSink& events() { return events_; }

    void connect(LinkSettings settings, json identity = json::object()) {
        start_link(link_, std::move(settings), std::move(identity));
    }

    // The events of one type, in the order pushed.
    std::vector<json> of_type(const std::string& type) const { return events_.of_type(type); }
    // The current event count; pass it as the starting index when waiting for later events.
    std::size_t mark() const { return events_.events().size(); }

    // The reason of the first "closed" event, waiting for it.
    std::optional<std::string> wait_closed(std::chrono::milliseconds timeout = 10s) const {
        // Waits for any "closed" event, then returns the reason of the first one recorded.
        // value("type", "") tolerates events that have no type.
        if (!events_.wait_for([](const json& e) { return e.value("type", "") == "closed"; }, timeout)) return std::nullopt;
        return of_type("closed").front().at("reason").get<std::string>();
    }

    // The frames of the "packet" events, decoded.
    std::vector<wire::Packet> packets() const {
        std::vector<wire::Packet> found;
        for (const auto& event : of_type("packet")) {
            // Base64 decoding and frame decoding are each unwrapped with value() without a check.
            found.push_back(wire::decode_frame(base::decode_base64(event.at("data").get<std::string>()).value()).value());
        }
        return found;
    }
    bool wait_packets(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
        // Counts every packet event since the harness started, not since a mark.
        return wait_until([&] { return of_type("packet").size() >= count; }, timeout);
    }

    // Looks every few milliseconds until `done` holds or the time is up.
    template <typename Predicate>
    static bool wait_until(Predicate done, std::chrono::milliseconds timeout = 10s) {
        // The deadline uses the real steady clock, not the clock given to the link. done is
        // checked before any sleep, so a condition that already holds returns true at once.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::vector<std::string> statuses() const {
        std::vector<std::string> found;
        for (const auto& event : of_type("status")) found.push_back(event.at("message"));
        return found;
    }

private:
    // Members are destroyed in reverse order, so events_ and pool_ outlive link_ and the already
    // joined threads.
    base::RecordingEventSink events_;
    boost::asio::thread_pool pool_{2};
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::shared_ptr<LinkState> link_;
    std::thread threads_[2];
};

}  // namespace vexa::network::testing
