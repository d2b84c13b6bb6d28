#pragma once
// Product constants fixed at build time.
#include <string_view>

namespace vexa::context {

inline constexpr std::string_view PRODUCT_NAME = "维克萨房间";
inline constexpr std::string_view APP_VERSION = "0.9.6";
inline constexpr std::string_view APP_IDENTIFIER = "tech.orvane.vexaroom";
inline constexpr std::string_view APP_DESCRIPTION = "维克萨房间 Windows 客户端";
inline constexpr std::string_view PACKAGE_NAME = "vexa-room";
// Where the page's files come from, relative to the project root.
inline constexpr std::string_view PAGE_DIRECTORY = "web";

}  // namespace vexa::context
