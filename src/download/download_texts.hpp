/*
 * Holds the fixed texts that downloads and market fetches answer with on failure. Callers return
 * them as they stand, so the tests compare them byte for byte.
 */
#pragma once
// The texts of downloads and market fetches; the page shows them as they stand. Those of failures
// a retry can get past end in "，重试可继续".
#include <string_view>

namespace vexa::download::text {

inline constexpr std::string_view MANIFEST_INVALID = "插件下载清单无效";
inline constexpr std::string_view URL_INVALID = "插件地址无效";
inline constexpr std::string_view FOLDER_FAILED = "无法创建下载目录";
inline constexpr std::string_view OLD_FILE_BUSY = "旧文件被占用";
inline constexpr std::string_view FINISH_FAILED = "保存插件失败";
inline constexpr std::string_view RESET_FAILED = "无法重置下载";
inline constexpr std::string_view CONNECT_FAILED = "插件下载连接失败，重试可继续";
inline constexpr std::string_view RANGE_INVALID = "插件续传范围无效";
// A failing HTTP status becomes this prefix, the status line (such as "404 Not Found"), then
// STATUS_FAILED_SUFFIX.
inline constexpr std::string_view STATUS_FAILED_PREFIX = "插件下载失败：";
inline constexpr std::string_view STATUS_FAILED_SUFFIX = "，重试可继续";
inline constexpr std::string_view SIZE_MISMATCH = "插件文件大小异常";
inline constexpr std::string_view WRITE_FAILED = "下载文件写入失败";
inline constexpr std::string_view TOO_LONG = "插件文件超过声明大小";
inline constexpr std::string_view INTERRUPTED = "插件下载中断，重试可继续";
inline constexpr std::string_view FLUSH_FAILED = "下载文件保存失败";
inline constexpr std::string_view HASH_MISMATCH = "插件完整性校验失败，请重试";
inline constexpr std::string_view RENAME_FAILED = "插件保存失败";
inline constexpr std::string_view PACKAGE_TEXT_INVALID = "插件文本无效";

// The texts from here on are those of read_fetch_args and market_fetch.
inline constexpr std::string_view FETCH_LIMIT_INVALID = "下载大小无效";
inline constexpr std::string_view MARKET_CONNECT_FAILED = "插件市场连接失败";
inline constexpr std::string_view MARKET_ANSWER_INVALID = "插件市场响应无效或文件过大";
inline constexpr std::string_view FETCH_TOO_LARGE = "插件文件过大";
inline constexpr std::string_view FETCH_INTERRUPTED = "插件下载中断";
inline constexpr std::string_view FETCH_NOT_UTF8 = "插件编码无效";

}  // namespace vexa::download::text
