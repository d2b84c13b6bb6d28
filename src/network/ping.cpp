#include "network/ping.hpp"

#include <algorithm>
#include <string>

#include "wire/hex_id.hpp"

namespace vexa::network {

wire::Packet make_ping_packet(base::RandomSource& random, std::int64_t wall_clock_ms) {
    // Written by hand: the keys stand in this order.
    const std::string body = R"({"pingId":")" + wire::random_hex_id(random) + R"(","sentAtMs":)" +
                             std::to_string(std::max<std::int64_t>(wall_clock_ms, 0)) + "}";
    return wire::make_packet(wire::KIND_PING, wire::ByteView{}, wire::bytes_of(body));
}

}  // namespace vexa::network
