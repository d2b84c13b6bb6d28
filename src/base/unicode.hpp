#pragma once
// The few Unicode rules the settings and the saves need, on UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>

namespace vexa::base {

// True for code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `text` without white space at either end. Invalid UTF-8 is left as it stands.
std::string_view trim_unicode_space(std::string_view text);

bool contains_unicode_space(std::string_view text);

// The first `count` Unicode scalar values of `text` (all of it when it is shorter).
std::string first_scalars(std::string_view text, std::size_t count);

}  // namespace vexa::base
