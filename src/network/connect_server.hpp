#pragma once
// Resolves the server's host on the blocking pool and connects to the first address that answers.
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/link_services.hpp"

namespace vexa::network {

// A connected socket with no-delay set, on the calling coroutine's executor, or the reason text.
// Resolution gets `timings.resolve` (an IP literal is used as it is), all connection attempts
// together `timings.connect`; addresses are tried in the resolver's order, and when all fail the
// last failure's text is the answer.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::string>> connect_server(
    const LinkServices& services, const std::string& host, std::uint16_t port);

class LinkTask;

// The first phase of both carriers: the "connecting" status, then connect_server with the host and
// port of the task's settings.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::string>> connect_link(LinkTask& task);

}  // namespace vexa::network
