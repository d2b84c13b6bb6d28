/*
 * Builds one document's policy header. The policy is split on ';', each directive is trimmed, and
 * the directives are joined back with '; '. Hash sources of the matching kind go after script-src
 * and style-src.
 */
#include "context/page_policy.hpp"

#include <vector>

namespace vexa::context {

namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

}  // namespace

std::string assemble_page_policy(std::string_view policy, std::span<const HashSource> hashes) {
    std::string out;
    std::size_t start = 0;
    // Using '<=' lets the text after the last ';' be read, and moving start past the end stops the
    // loop. Empty pieces from ';;' or a trailing ';' are dropped, and an empty policy gives "".
    while (start <= policy.size()) {
        const auto semi = policy.find(';', start);
        const auto directive = trim(policy.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        start = semi == std::string_view::npos ? policy.size() + 1 : semi + 1;
        if (directive.empty()) continue;
        const auto name = directive.substr(0, directive.find(' '));
        if (!out.empty()) out += "; ";
        out += directive;
        const HashKind wanted = name == "script-src" ? HashKind::script : HashKind::style;
        if (name != "script-src" && name != "style-src") continue;
        for (const auto& h : hashes) {
            if (h.kind != wanted) continue;
            out += ' ';
            out += h.source;
        }
    }
    return out;
}

}  // namespace vexa::context
