#pragma once
// Which outgoing queue a frame goes to, read from its control header.
#include <chrono>
#include <optional>
#include <string_view>

#include "wire/bytes.hpp"

namespace vexa::network {

inline constexpr std::chrono::milliseconds DEFAULT_MAX_AGE{200};
inline constexpr std::chrono::milliseconds MAX_AGE_LIMIT{1000};

// Absent max age: reliable. Present: droppable, sent only if it waited no longer than that.
struct SendOptions {
    std::optional<std::chrono::milliseconds> max_age;
    bool droppable() const { return max_age.has_value(); }
};

// "discard" exactly "1" makes a frame droppable with "maxAgeMs" clamped to 1..1000 ms (200 ms when it
// is missing or unreadable); anything else, and a header that does not parse, makes it reliable.
SendOptions send_options(wire::ByteView control);

// An unsigned 64-bit decimal with an optional leading '+': the max age in ms, clamped to 1..1000;
// any other text gives 200.
std::chrono::milliseconds parse_max_age(std::string_view text);

}  // namespace vexa::network
