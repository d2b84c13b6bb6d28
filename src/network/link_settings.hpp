#pragma once
// The part of the settings a link task copies at "connect": a later change reaches the next link only.
#include <cstdint>
#include <string>

namespace vexa::network {

struct LinkSettings {
    std::string host;
    std::uint16_t port = 8888;
    std::string transport = "TCP";  // exactly "TCP": the TCP link; "HTTPS": wss; anything else: ws
};

}  // namespace vexa::network
