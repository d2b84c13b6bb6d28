#pragma once
// A fast check that a text is one JSON value (RFC 8259) without building it: for large texts
// that are only stored, such as plugin saves.
#include <string_view>

namespace vexa::base {

// One JSON object with optional JSON white space (blank, tab, line feed, carriage return) around
// it. Strings may hold any UTF-8 bytes (the caller checks the encoding) but no control
// characters, and their escapes must be valid, surrogates paired. Nesting depth is not limited:
// nothing recurses.
bool is_json_object_text(std::string_view text);

}  // namespace vexa::base
