#pragma once
// The short English texts the wire layer returns. Callers pass them on or wrap them in their own.
#include <expected>
#include <string>
#include <string_view>

namespace vexa::wire {

namespace error_text {
inline constexpr std::string_view invalid_frame_header = "Invalid frame header";
inline constexpr std::string_view invalid_frame_length = "Invalid frame length";
inline constexpr std::string_view truncated_frame = "Truncated frame";
inline constexpr std::string_view encrypted_frame = "Encrypted frame";
inline constexpr std::string_view read_failed = "读取失败";
// The bridge's text for a frame text that is not standard base64.
inline constexpr std::string_view frame_text_invalid = "报文无效";

inline constexpr std::string_view invalid_control_utf8 = "Invalid control UTF8";
inline constexpr std::string_view invalid_control = "Invalid control";
inline constexpr std::string_view invalid_control_line = "Invalid control line";
inline constexpr std::string_view duplicate_route = "Duplicate route";

inline constexpr std::string_view session_exhausted = "Session exhausted";
inline constexpr std::string_view encryption_failed = "Encryption failed";
inline constexpr std::string_view cipher_mismatch = "Cipher mismatch";
inline constexpr std::string_view replay = "Replay";
inline constexpr std::string_view authentication_failed = "Authentication failed";

inline constexpr std::string_view invalid_server_key = "Invalid server key";
inline constexpr std::string_view invalid_p256_key = "Invalid P256 key";
inline constexpr std::string_view invalid_key = "Invalid key";
inline constexpr std::string_view invalid_udp_key = "Invalid UDP key";
}  // namespace error_text

inline std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected<std::string>(std::string(text));
}

}  // namespace vexa::wire
