#pragma once
// The operating system's random generator behind the RandomSource interface.
#include "base/random_source.hpp"

namespace vexa::platform {

// getrandom; aborts the process rather than hand out weak bytes.
base::RandomSource& system_random();

}  // namespace vexa::platform
