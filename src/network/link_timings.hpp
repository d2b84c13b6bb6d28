#pragma once
// Time limits of the server link. The program uses the defaults; tests shrink them so that a time
// window can be crossed without waiting seconds.
#include <chrono>

namespace vexa::network {

using namespace std::chrono_literals;

struct LinkTimings {
    std::chrono::milliseconds resolve = 5s;             // host-name resolution
    std::chrono::milliseconds connect = 8s;             // all connection attempts together
    std::chrono::milliseconds handshake = 8s;           // TCP key agreement; TLS and WebSocket opening
    std::chrono::milliseconds identity = 8s;            // the wait for the server's confirmation
    std::chrono::milliseconds send = 2s;                // one frame, flushed
    std::chrono::milliseconds heartbeat_interval = 5s;  // the writer's ticks
    std::chrono::milliseconds heartbeat_timeout = 15s;  // longest silence of the server a tick accepts
};

}  // namespace vexa::network
