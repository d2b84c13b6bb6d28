#pragma once
// What the shell hands the server link: its runtime, its blocking pool, the page-event sink, the
// native component router, random and time. One set lives as long as the program's LinkState.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/link_timings.hpp"
#include "platform/clock.hpp"
#include "base/event_sink.hpp"
#include "platform/random.hpp"
#include "wire/packet.hpp"

namespace vexa::network {

// Offered every received kind-64 frame; true when the running native component took it. Empty (or
// answering false) while no component runs.
using ComponentRouter = std::function<bool(const wire::Packet&)>;

// A blocking host-name lookup, run on the blocking pool. Failure and an empty answer are told
// apart. The default asks the system resolver; tests put slow or scripted ones in its place.
struct ResolveAnswer {
    bool failed = false;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};
using Resolver = std::function<ResolveAnswer(const std::string& host, std::uint16_t port)>;

ResolveAnswer system_resolve(const std::string& host, std::uint16_t port);

struct LinkServices {
    boost::asio::any_io_executor io;        // the asynchronous runtime; each link task runs on a strand of it
    boost::asio::any_io_executor blocking;  // the blocking pool (name resolution)
    base::EventSink& events;
    base::RandomSource& random;
    platform::Clock& clock;
    ComponentRouter route_to_component = {};
    Resolver resolve = system_resolve;
    LinkTimings timings = {};
};

}  // namespace vexa::network
