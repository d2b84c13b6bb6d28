#pragma once
// The link over WebSocket ("ws", or "wss" for the transport "HTTPS"): connect, the opening
// handshake, the identity as a plain frame, the server's confirmation, then one plain frame per
// binary message both ways until something fails.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "network/link_task.hpp"

namespace vexa::network {

boost::asio::awaitable<std::string> run_websocket_link(LinkTask& task);

}  // namespace vexa::network
