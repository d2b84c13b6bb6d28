/*
 * Declares a version record with three numeric parts plus lists of pre-release and build
 * identifiers, and a parser that returns it or an error text.
 */
#pragma once
// Semantic Versioning 2.0.0 version texts.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::context {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
    bool operator==(const SemVer&) const = default;
};

std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace vexa::context
