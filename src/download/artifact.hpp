#pragma once
// The records the page hands over for a download: a market file (`Artifact`) and a native
// component (`Descriptor`), each as the JSON text of an object or of an array in field order.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vexa::download {

inline constexpr std::uint64_t MAX_PACKAGE_SIZE = 25165824;    // 24 MiB
inline constexpr std::uint64_t MAX_COMPONENT_SIZE = 209715200; // 200 MiB
inline constexpr std::uint32_t COMPONENT_API = 1;
inline constexpr std::string_view COMPONENT_KIND = "exe";

inline constexpr std::string_view DESCRIPTOR_INVALID = "原生组件描述无效";

struct Artifact {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
};

struct Descriptor {
    std::uint32_t api = 0;
    std::string kind;
    std::string sha256;
    std::uint64_t size = 0;
    std::map<std::string, std::string> exports;  // method name to its permission text
    std::string url;                             // empty when the page left it out
};

// Exactly 64 characters of 0-9 and a-f. A file name is only ever built from a text that passes.
bool is_sha256_hex(std::string_view text);

// Argument 0 of `args`: "参数无效" unless it is a JSON string, "参数格式无效" unless its text is
// the record (object with every key once, or array of exactly the fields; unsigned integers only).
std::expected<Artifact, std::string> read_artifact(const nlohmann::json& args);
std::expected<Descriptor, std::string> read_descriptor(const nlohmann::json& args);

// api 1, kind "exe", size 1 to 200 MiB and a lower-case SHA-256, checked in this order;
// "原生组件描述无效" otherwise.
std::expected<void, std::string> check_descriptor(const Descriptor& descriptor);

}  // namespace vexa::download
