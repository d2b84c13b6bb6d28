#pragma once
// Registration of the process's UDP socket with the room server: one plain frame (kind 16, control
// "op:210\n", body {"clientId","ticket"}) sent once to the server's first IPv4 address, nothing read
// back; then the page learns the local candidates in a "udpLocal" event.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "udp/peer_config.hpp"
#include "udp/socket_address.hpp"
#include "udp/udp_endpoint.hpp"
#include "wire/bytes.hpp"

namespace vexa::udp {

// The encoded registration frame; the body's keys in the order clientId, ticket.
std::expected<wire::Bytes, std::string> registration_frame(std::string_view client_id, std::string_view ticket);

// The IPv4 addresses outside 127/8 in the listing's order, each with `port`, at most 16.
std::vector<Candidate> collect_local_candidates(const std::vector<IpAddress>& addresses, std::uint16_t port);

// Blocking (name resolution): for the shell's blocking pool. Texts, in the order of the checks:
// "Invalid registration", "地址解析失败", "无IPv4地址", the frame codec's, "UDP登记失败", "UDP关闭".
std::expected<void, std::string> register_udp(std::string_view client_id, std::string_view ticket, std::string_view host,
                                              std::uint16_t port, UdpEndpoint& endpoint);

}  // namespace vexa::udp
