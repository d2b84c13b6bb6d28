#pragma once
// How deep a JSON text nests, found without parsing it: a guard before text from outside is parsed
// and later written again (writing recurses once per level).
#include <cstddef>
#include <string_view>

namespace vexa::base {

// False when arrays and objects in `text` nest deeper than `max_depth` (brackets inside strings
// do not count). Says nothing else about whether the text is JSON.
bool json_depth_within(std::string_view text, std::size_t max_depth);

}  // namespace vexa::base
