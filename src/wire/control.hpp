#pragma once
// Control headers: UTF-8 lines of key, colon, value and line feed, at most 4096 bytes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "wire/bytes.hpp"

namespace vexa::wire {

// Key-to-value lookup ordered by the key's bytes. Keys and values are views into the parsed bytes,
// so a map must not outlive them. Lookups are exact ("OK" is not "ok").
class ControlMap {
public:
    using Entries = std::map<std::string_view, std::string_view, std::less<>>;

    std::optional<std::string_view> find(std::string_view key) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    Entries::const_iterator begin() const { return entries_.begin(); }
    Entries::const_iterator end() const { return entries_.end(); }

private:
    friend std::expected<ControlMap, std::string> parse_control(ByteView control);
    Entries entries_;
};

// A repeated route key (op, to, ok, from, error, roomId, requestId) makes the header invalid; any
// other repeated key keeps its last value.
std::expected<ControlMap, std::string> parse_control(ByteView control);

// A numeric control value: ASCII digits with one optional leading "+", nothing else, within 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace vexa::wire
