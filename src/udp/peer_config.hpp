#pragma once
// The openPeer argument: one member reachable directly, with the key material both members share
// and the addresses at which it may be reached.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::udp {

struct Candidate {
    std::string ip;
    std::uint16_t port = 0;

    bool operator==(const Candidate&) const = default;
};

struct Config {
    std::string peer_id;
    std::string context;
    std::string master;
    bool initiator = false;
    std::vector<Candidate> candidates{};

    bool operator==(const Config&) const = default;
};

// Either form of the record: an object holding "peerId", "context", "master", "initiator" and
// "candidates" once each (other keys skipped), or an array of exactly those five values in that
// order; each candidate likewise as {"ip", "port"} or [ip, port], the port a JSON integer 0-65535.
// Any other shape, a repeated key or anything after the value: "参数格式无效".
std::expected<Config, std::string> parse_peer_config(std::string_view text);

// The "openPeer" argument: a JSON string ("参数无效") of at most 8192 bytes ("Peer过大") holding a
// Config (parse_peer_config).
std::expected<Config, std::string> read_peer_config(const nlohmann::json& args);

}  // namespace vexa::udp
