#pragma once
// The limits, time limits and texts of native components.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexa::extensions {

inline constexpr std::size_t COMPONENT_QUEUE_CAPACITY = 128;      // messages waiting for the writer
inline constexpr std::size_t MAX_PENDING_CALLS = 128;             // calls waiting for an answer
inline constexpr std::size_t MAX_COMPONENT_LINE = 8388608;        // one output line, its line feed included
inline constexpr std::size_t COMPONENT_READ_BUFFER = 8192;
inline constexpr std::size_t MAX_SUBSCRIBED_TYPES = 16;
inline constexpr std::size_t MAX_SUBSCRIBED_TYPE_LEN = 40;        // bytes
inline constexpr std::size_t MAX_SCOPE_MEMBERS = 64;
// Deeper output is refused before anything of it is parsed or written again.
inline constexpr std::size_t MAX_COMPONENT_JSON_DEPTH = 128;
inline constexpr std::int64_t SEND_MAX_AGE_MS = 200;

// The waits, replaced by shorter ones in tests.
struct ComponentTimings {
    std::chrono::milliseconds ready{8000};       // start to ready line
    std::chrono::milliseconds call{10000};       // call to answer
    std::chrono::milliseconds stop_grace{700};   // "shutdown" to kill
    std::chrono::milliseconds stop_poll{20};     // how often a stopping child is looked at
};

namespace component_text {
inline constexpr std::string_view descriptor_invalid = "原生组件描述无效";
inline constexpr std::string_view not_installed = "原生组件未安装或文件损坏，请重新安装插件";
inline constexpr std::string_view window_closed = "宿主窗口已关闭";
inline constexpr std::string_view window_unavailable = "窗口不可用";
inline constexpr std::string_view start_failed = "原生组件启动失败";
inline constexpr std::string_view input_unavailable = "组件输入不可用";
inline constexpr std::string_view output_unavailable = "组件输出不可用";
inline constexpr std::string_view not_ready = "原生组件未能就绪";
inline constexpr std::string_view launch_failed = "组件启动失败";
inline constexpr std::string_view exited = "原生组件已退出";
inline constexpr std::string_view stopped = "原生组件已停止";
inline constexpr std::string_view ended = "原生组件已结束";
inline constexpr std::string_view failure_notice = "原生组件已退出，请离开后重新进入插件";
inline constexpr std::string_view not_started = "原生组件尚未启动";
inline constexpr std::string_view members_invalid = "成员无效";
inline constexpr std::string_view scope_invalid = "房间作用域无效";
inline constexpr std::string_view member_invalid = "成员标识无效";
inline constexpr std::string_view method_invalid = "组件方法无效";
inline constexpr std::string_view not_exported = "未公开的组件接口";
inline constexpr std::string_view busy = "原生组件繁忙";
inline constexpr std::string_view send_failed = "原生组件发送失败";
inline constexpr std::string_view timed_out = "原生组件响应超时";
}  // namespace component_text

}  // namespace vexa::extensions
