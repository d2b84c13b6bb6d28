#pragma once
// One directly reachable member with everything the direct path keeps about it.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.hpp"
#include "udp/socket_address.hpp"
#include "wire/bytes.hpp"
#include "wire/session_cipher.hpp"

namespace vexa::udp {

using platform::Duration;
using platform::Instant;

// Lets maps keyed by text be searched with a string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// One keep-alive ping that was sent and is not yet answered or given up.
struct Probe {
    Instant sent;
    SocketAddress target;
    // The ping's body: nanoseconds since the endpoint's epoch.
    std::uint64_t nonce = 0;
    // Sent to the path of a ready peer; only these enter the loss figures.
    bool counted = false;
};

// One chunked frame being put back together.
struct PartialMessage {
    std::vector<std::optional<wire::Bytes>> parts;
    Instant started;
    std::uint64_t received = 0;
};

struct Peer {
    wire::SessionCipher cipher;
    std::deque<Probe> probes{};
    Instant budget_start{};
    std::optional<Instant> last_pong{};
    std::optional<SocketAddress> path{};
    TextMap<PartialMessage> partials{};
    std::string peer_id{};
    std::string context{};
    std::vector<SocketAddress> candidates{};
    double latency = 0;
    double jitter = 0;
    double loss = 0;
    std::uint64_t budget_bytes = 0;
    std::uint32_t probes_resolved = 0;
    std::uint32_t probes_answered = 0;
    bool ready = false;
};

}  // namespace vexa::udp
