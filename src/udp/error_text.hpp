#pragma once
// Texts the direct path answers with. The English ones come from the peer checks; the Chinese ones
// are the bridge's and reach the page as they stand.
#include <string_view>

namespace vexa::udp::error_text {

inline constexpr std::string_view invalid_peer = "Invalid peer";
inline constexpr std::string_view too_many_peers = "Too many peers";
// Two open peers would share a key id, known key material comes back in the other role, or key
// material comes back whose counters were forgotten.
inline constexpr std::string_view duplicate_peer_key = "Duplicate peer key";
inline constexpr std::string_view udp_too_large = "UDP too large";
inline constexpr std::string_view udp_send_failed = "UDP发送失败";

inline constexpr std::string_view invalid_registration = "Invalid registration";
inline constexpr std::string_view resolve_failed = "地址解析失败";
inline constexpr std::string_view no_ipv4_address = "无IPv4地址";
inline constexpr std::string_view registration_failed = "UDP登记失败";
inline constexpr std::string_view udp_closed = "UDP关闭";

inline constexpr std::string_view peer_config_too_large = "Peer过大";
inline constexpr std::string_view udp_port_invalid = "UDP端口无效";

}  // namespace vexa::udp::error_text
