#pragma once
// Bounds and time windows of the direct path between room members.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "wire/frame.hpp"

namespace vexa::udp {

using namespace std::chrono_literals;

// Peer table and the records of each peer.
inline constexpr std::size_t MAX_PEERS = 16;
inline constexpr std::size_t MAX_PEER_CANDIDATES = 24;
inline constexpr std::size_t PROBE_RING = 96;
inline constexpr std::size_t MAX_PARTIAL_MESSAGES = 8;

// Datagrams and frames.
inline constexpr std::size_t MAX_DATAGRAM = 1200;
inline constexpr std::size_t SINGLE_DATAGRAM_LIMIT = MAX_DATAGRAM - wire::SEAL_OVERHEAD;  // 1172
inline constexpr std::size_t CHUNK_SIZE = 900;
inline constexpr std::size_t MAX_CHUNKS = 32;
inline constexpr std::size_t MAX_DIRECT_FRAME = CHUNK_SIZE * MAX_CHUNKS;  // 28800
inline constexpr std::size_t MAX_REASSEMBLED = wire::MAX_PLAIN_FRAME_LEN;  // 69649

// Sending.
inline constexpr std::uint64_t PEER_BYTE_BUDGET = 256000;
inline constexpr auto BUDGET_WINDOW = 1s;
inline constexpr auto READY_WINDOW = 4s;

// Receiving.
inline constexpr auto UDP_IDLE_SLEEP = 5ms;
inline constexpr auto PING_PROBE_HOLD = 500ms;
inline constexpr auto PONG_WINDOW = 8s;
inline constexpr auto PARTIAL_TIMEOUT = 2s;

// Peer tick and interface check.
inline constexpr auto PEER_TICK = 600ms;
inline constexpr auto PEER_REPORT_INTERVAL = 2s;
inline constexpr auto PROBE_TIMEOUT = 1500ms;
inline constexpr std::uint32_t LOSS_MIN_RESOLVED = 4;
inline constexpr std::uint32_t STATS_HALVING_LIMIT = 100;
inline constexpr auto INTERFACE_CHECK_INTERVAL = 3s;

// Registration and the bridge.
inline constexpr std::size_t MAX_TICKET_LEN = 256;
inline constexpr std::size_t MAX_LOCAL_CANDIDATES = 16;
inline constexpr std::size_t MAX_PEER_CONFIG_TEXT = 8192;

}  // namespace vexa::udp
