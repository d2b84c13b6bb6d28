/*
 * The UDP thread's work loop. Each round drains the socket and delivers what the handler accepts,
 * runs the peer tick when due, and compares interface listings when due. `run_udp_loop` repeats
 * rounds with a sleep until the endpoint is closed. `start_udp_thread` runs that loop on a
 * detached thread and, after the loop ends, sets a shared stop signal that `UdpThreadHandle` waits
 * on.
 */
#include "udp/udp_loop.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "udp/datagram_handler.hpp"
#include "udp/interface_addresses.hpp"
#include "udp/peer_events.hpp"
#include "udp/peer_tick.hpp"

namespace vexa::udp {

// All three timers start at construction, so the first tick waits a full PEER_TICK and the listing
// taken here is the baseline for change checks.
UdpLoop::UdpLoop(UdpEndpoint& endpoint)
    : endpoint_(endpoint),
      last_tick_(endpoint.clock().now()),
      last_forced_report_(last_tick_),
      last_interface_check_(last_tick_),
      interfaces_(list_interface_addresses(endpoint.interfaces())) {}

void UdpLoop::run_round() {
    receive_phase();
    tick_if_due(endpoint_.clock().now());
    check_interfaces_if_due(endpoint_.clock().now());
}

void UdpLoop::receive_phase() {
    while (auto received = endpoint_.socket().receive(buffer_)) {
        // `receive` reports the full datagram size even when truncated, so anything over
        // MAX_DATAGRAM is dropped here.
        if (received->size > MAX_DATAGRAM) continue;
        // Only the bytes actually received are passed on, not the whole buffer.
        if (handle_datagram(endpoint_, std::span(buffer_).first(received->size), received->source, delivery_)) {
            deliver(endpoint_, delivery_, packet_event_);
        }
    }
}

void UdpLoop::tick_if_due(Instant now) {
    if (platform::age_of(last_tick_, now) < PEER_TICK) return;
    last_tick_ = now;
    // Whether this tick forces a report is decided before the tick, and the report timer is moved
    // only after the tick has run with that flag.
    const bool forced = platform::age_of(last_forced_report_, now) >= PEER_REPORT_INTERVAL;
    const auto events = run_peer_tick(endpoint_, forced);
    if (forced) last_forced_report_ = now;
    for (const auto& event : events) endpoint_.events().push(event);
}

void UdpLoop::check_interfaces_if_due(Instant now) {
    // Unlike the tick's check, this one uses `<=`, so the check runs only once strictly more than
    // the interval has passed.
    if (platform::age_of(last_interface_check_, now) <= INTERFACE_CHECK_INTERVAL) return;
    last_interface_check_ = now;
    auto current = list_interface_addresses(endpoint_.interfaces());
    // An unchanged listing, including two failed listings in a row, leaves everything as is.
    if (current == interfaces_) return;
    interfaces_ = std::move(current);
    handle_network_change(endpoint_);
}

void handle_network_change(UdpEndpoint& endpoint) {
    // Peers are closed first, then the component is told, then the page gets its event.
    close_peers(endpoint);
    if (const auto& notify = endpoint.component().network_changed) notify();
    endpoint.events().push(network_changed_event());
}

void run_udp_loop(UdpEndpoint& endpoint) {
    UdpLoop loop(endpoint);
    // The closed flag is checked before every round, so `close()` ends the loop within one round
    // and one sleep.
    while (!endpoint.closed()) {
        loop.run_round();
        std::this_thread::sleep_for(UDP_IDLE_SLEEP);
    }
}

bool UdpThreadHandle::wait_until_stopped(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(signal_->mutex);
    // The predicate covers a stop that happened before the wait began and spurious wakeups; false
    // means the timeout passed.
    return signal_->changed.wait_for(lock, timeout, [this] { return signal_->stopped; });
}

std::expected<UdpThreadHandle, std::string> start_udp_thread(std::shared_ptr<UdpEndpoint> endpoint) {
    auto signal = std::make_shared<UdpThreadHandle::Signal>();
    try {
        // The thread holds its own reference, keeping the endpoint alive until `endpoint.reset()`
        // below, even if the caller drops theirs.
        std::thread thread([endpoint = std::move(endpoint), signal]() mutable {
            pthread_setname_np(pthread_self(), "vexa-udp");
            run_udp_loop(*endpoint);
            // Let go of the endpoint before telling anyone the thread is done with it.
            endpoint.reset();
            {
                std::lock_guard lock(signal->mutex);
                signal->stopped = true;
            }
            signal->changed.notify_all();
        });
        // Once detached, the thread is never joined, and the shared signal is the only way to
        // learn it has finished.
        thread.detach();
    } catch (const std::system_error& error) {
        // Thread creation reports failure as `std::system_error`, which becomes the error text.
        return std::unexpected(std::string(error.what()));
    }
    return UdpThreadHandle(std::move(signal));
}

}  // namespace vexa::udp
