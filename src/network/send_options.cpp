/*
 * Reads the discard and maxAgeMs keys of a frame's control header to choose its queue. A readable
 * age is clamped, so "0" gives 1 ms and "5000" gives 1000 ms.
 */
#include "network/send_options.hpp"

#include <algorithm>
#include <cstdint>

#include "wire/control.hpp"

namespace vexa::network {

std::chrono::milliseconds parse_max_age(std::string_view text) {
    const auto value = wire::parse_decimal_u64(text);
    if (!value) return DEFAULT_MAX_AGE;
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(*value, 1, MAX_AGE_LIMIT.count()));
}

SendOptions send_options(wire::ByteView control) {
    const auto map = wire::parse_control(control);
    if (!map || map->find("discard") != "1") return {};
    const auto max_age = map->find("maxAgeMs");
    return {max_age ? parse_max_age(*max_age) : DEFAULT_MAX_AGE};
}

}  // namespace vexa::network
