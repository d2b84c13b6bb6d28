#pragma once
// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#include "wire/bytes.hpp"

namespace vexa::wire {

bool is_valid_utf8(ByteView bytes);

}  // namespace vexa::wire
