#pragma once
// The texts the page bridge answers with. The page shows them as they stand. The server link and
// the UDP path keep their own.
#include <expected>
#include <string>
#include <string_view>

#include "base/bridge_args.hpp"

namespace vexa::main {

using base::ARG_FORMAT_INVALID;
using base::ARG_INVALID;
inline constexpr std::string_view CALLER_REFUSED = "仅可信本地界面可调用";
inline constexpr std::string_view UNKNOWN_METHOD = "未知本地接口";
inline constexpr std::string_view SERVER_SETTINGS_INVALID = "服务器设置无效";
inline constexpr std::string_view SETTINGS_WRITE_FAILED = "设置保存失败";
inline constexpr std::string_view FULLSCREEN_ARG_INVALID = "全屏参数无效";
inline constexpr std::string_view FULLSCREEN_FAILED_PREFIX = "切换全屏失败：";
inline constexpr std::string_view COMPONENT_LAUNCH_FAILED = "组件启动失败";
inline constexpr std::string_view COMPONENT_CLOSE_FAILED = "组件关闭失败";
inline constexpr std::string_view COMPONENT_NOT_STARTED = "原生组件尚未启动";
inline constexpr std::string_view UPDATE_NOTICE = "Windows更新请从服务器网页下载最新运行包，关闭本程序后替换。";

// An error answer with one of the texts above.
inline std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace vexa::main
