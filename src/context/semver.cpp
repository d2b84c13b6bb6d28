/*
 * Parses major.minor.patch with optional '-pre.release' and '+build' parts into SemVer, or returns
 * a message for the first rule broken. The build part is cut at the first '+' before the
 * pre-release is cut at the first '-' of what remains. A '-' inside build metadata is therefore
 * never taken for a pre-release.
 */
#include "context/semver.hpp"

#include <algorithm>
#include <charconv>

namespace vexa::context {

namespace {

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits only, no leading zero, fits 64 bits.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s) {
    // '0' passes but '01' does not. Digits beyond 64 bits, such as '18446744073709551616', make
    // from_chars report out of range.
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::unexpected("invalid version number: " + std::string(s));
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::unexpected("version number too large: " + std::string(s));
    return value;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s, bool numeric_rules) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char))
            return std::unexpected("invalid version identifier: " + std::string(id));
        // A pre-release identifier made only of digits may not start with zero: '01' fails and
        // 'rc01' passes, while build identifiers skip this rule. An empty identifier, as in
        // '1.0.0-' or '1.0.0-a..b', fails in both parts.
        if (numeric_rules && is_numeric(id) && id.size() > 1 && id[0] == '0')
            return std::unexpected("leading zero in version identifier: " + std::string(id));
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        auto build = parse_identifiers(core.substr(plus + 1), false);
        if (!build) return std::unexpected(build.error());
        v.build = std::move(*build);
        core = core.substr(0, plus);
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        auto pre = parse_identifiers(core.substr(dash + 1), true);
        if (!pre) return std::unexpected(pre.error());
        v.pre_release = std::move(*pre);
        core = core.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = core.find('.', start);
        if ((i < 2) == (dot == std::string_view::npos)) return std::unexpected("version needs three numbers: " + std::string(text));
        auto n = parse_number(core.substr(start, i < 2 ? dot - start : std::string_view::npos));
        if (!n) return std::unexpected(n.error());
        *parts[i] = *n;
        start = dot + 1;
    }
    return v;
}

}  // namespace vexa::context
