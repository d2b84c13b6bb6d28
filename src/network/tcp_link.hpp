#pragma once
// The link over TCP: connect, the sealed key-agreement handshake with the identity inside it, the
// server's confirmation, then sealed frames both ways until something fails.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "network/link_task.hpp"

namespace vexa::network {

// The reason text the link ended with. Whatever the end (reason or abort), the sending direction is
// shut down first, so the server reads an orderly end of stream, and the socket is closed.
boost::asio::awaitable<std::string> run_tcp_link(LinkTask& task);

}  // namespace vexa::network
