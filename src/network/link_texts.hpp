/*
 * Holds every user-facing text of the server link as compile-time string_view constants, so the
 * link code and the tests compare the very same bytes. Most constants are whole messages. The ones
 * ending in _prefix or _suffix are pieces that callers join with a detail, as opening_failure_text
 * does with an HTTP status. Nothing here is formatted at run time.
 */
#pragma once
// The user texts of the server link, byte for byte as the page shows them.
#include <string_view>

namespace vexa::network::link_text {

// Progress ("status" events).
inline constexpr std::string_view connecting = "正在解析并连接服务端…";
inline constexpr std::string_view tcp_handshaking = "正在与服务端进行加密握手…";
inline constexpr std::string_view opening_websocket = "正在建立服务端 WebSocket 通道…";

// Resolution and connection.
inline constexpr std::string_view resolve_timeout = "服务端地址解析超时（5 秒），请检查 DNS 或服务器地址";
inline constexpr std::string_view resolve_failed = "服务端地址解析失败，请检查 DNS 或服务器地址";
inline constexpr std::string_view resolve_empty = "服务端地址解析未返回可用地址";
// The seconds written into this and the other timeout texts repeat the LinkTimings defaults: 5 s
// for resolve, 8 s for connect, handshake and identity, and 2 s for send. They are not derived
// from LinkTimings, so tests that shrink the timings still show these numbers, and changing a
// default means editing its text by hand.
inline constexpr std::string_view connect_timeout = "服务端 TCP 连接超时（8 秒），请检查网络、端口和防火墙";
inline constexpr std::string_view socket_setup_failed = "服务端 TCP 连接初始化失败";
inline constexpr std::string_view permission_denied = "系统拒绝连接服务端，请检查本机网络权限或防火墙";
inline constexpr std::string_view connection_refused = "服务端 TCP 连接被拒绝，请检查服务是否启动、端口和防火墙";
inline constexpr std::string_view connection_interrupted = "服务端 TCP 连接已中断，正在重新连接";
inline constexpr std::string_view connection_timed_out = "服务端 TCP 连接超时，请检查网络、端口和防火墙";
// The catch-all that connect_error_text gives for error kinds it does not single out; the tests
// map host_unreachable, network_unreachable, address_in_use and host_not_found here.
inline constexpr std::string_view connection_other = "无法连接服务端 TCP 端口，请检查网络、服务器地址和端口";

// TCP handshake and identity confirmation.
inline constexpr std::string_view handshake_failed_prefix = "服务端加密握手失败：";
inline constexpr std::string_view hello_send_failed = "握手发送失败";
inline constexpr std::string_view server_hello_invalid = "SERVER_HELLO无效";
inline constexpr std::string_view identity_send_failed = "CONNECT发送失败";
inline constexpr std::string_view handshake_timeout = "服务端加密握手超时（8 秒），请检查网络和服务器版本";
inline constexpr std::string_view identity_interrupted_prefix = "服务端身份确认中断：";
inline constexpr std::string_view tcp_identity_timeout = "服务端身份确认超时（8 秒），请检查服务端响应";
inline constexpr std::string_view identity_refused = "服务端拒绝身份确认，请重新连接";
inline constexpr std::string_view tcp_receive_interrupted = "服务端 TCP 接收中断，正在重新连接";

// WebSocket opening handshake and identity confirmation.
inline constexpr std::string_view websocket_handshake_timeout =
    "服务端 TLS / WebSocket 握手超时（8 秒），请检查证书、反向代理和网络";
// What opening_failure_text gives when the server ended the connection before answering the
// upgrade.
inline constexpr std::string_view websocket_closed = "服务端 WebSocket 已关闭，正在重新连接";
inline constexpr std::string_view tls_handshake_failed = "服务端 TLS 握手失败，请检查 HTTPS 证书、系统时间和网络";
inline constexpr std::string_view websocket_address_invalid = "服务端 WebSocket 地址无效，请检查服务器设置";
// The only text here shown joined from pieces: opening_failure_text puts the decimal HTTP status
// between this prefix and the suffix below, so status 404 yields prefix, then "404", then suffix,
// which the test checks byte for byte.
inline constexpr std::string_view websocket_upgrade_refused_prefix = "服务端 WebSocket 接入被拒绝（HTTP ";
inline constexpr std::string_view websocket_upgrade_refused_suffix = "），请检查反向代理和 /ws 地址";
// The fallback of opening_failure_text for Kind::protocol and for any kind its switch does not
// return for.
inline constexpr std::string_view websocket_protocol_error = "服务端 WebSocket 握手或协议异常，请检查服务器版本和反向代理";
inline constexpr std::string_view websocket_identity_send_timeout = "向服务端发送身份申请超时（2 秒）";
inline constexpr std::string_view websocket_identity_send_failed = "向服务端发送身份申请失败";
inline constexpr std::string_view websocket_closed_before_identity = "服务端在身份确认前关闭连接";
inline constexpr std::string_view websocket_identity_interrupted = "服务端身份确认响应中断";
inline constexpr std::string_view websocket_identity_invalid = "服务端身份确认报文无效，请检查服务器版本";
inline constexpr std::string_view websocket_identity_timeout = "服务端身份确认超时（8 秒），请检查服务器和反向代理";
inline constexpr std::string_view websocket_no_identity_reply = "服务端未返回身份确认，请检查服务器版本";
inline constexpr std::string_view websocket_receive_interrupted = "服务端 WebSocket 接收中断，正在重新连接";

// Session.
inline constexpr std::string_view link_closed = "连接已关闭";
// Returned by session_writer when a tick finds the server silent for strictly longer than
// heartbeat_timeout. link_closed above is what it returns once the queues are closed.
inline constexpr std::string_view heartbeat_timeout = "服务端心跳响应超时，正在重新连接";
// The reason SessionClock::watch ends the session with when a single write outlasts the send
// limit.
inline constexpr std::string_view send_timeout = "向服务端发送超时（2 秒），正在重新连接";
// Returned by session_writer when carrier.write reports false.
inline constexpr std::string_view send_failed = "向服务端发送失败，正在重新连接";

// Bridge methods.
inline constexpr std::string_view invalid_identity = "身份无效";

}  // namespace vexa::network::link_text
