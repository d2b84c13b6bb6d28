#include "network/send_options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "wire/control.hpp"

namespace vexa::network {

std::chrono::milliseconds parse_max_age(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // from_chars accepts a leading minus sign; nothing but digits may stand here.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return DEFAULT_MAX_AGE;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return DEFAULT_MAX_AGE;
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(value, 1, MAX_AGE_LIMIT.count()));
}

SendOptions send_options(wire::ByteView control) {
    const auto map = wire::parse_control(control);
    if (!map || map->find("discard") != "1") return {};
    const auto max_age = map->find("maxAgeMs");
    return {max_age ? parse_max_age(*max_age) : DEFAULT_MAX_AGE};
}

}  // namespace vexa::network
