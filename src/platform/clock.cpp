/*
 * Provides the process's real time sources: a steady clock behind the Clock interface, wall time
 * in milliseconds and time since boot.
 */
#include "platform/clock.hpp"

#include <time.h>

namespace vexa::platform {

namespace {
class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

std::int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Duration boot_time() {
    timespec ts{};
    // CLOCK_BOOTTIME keeps counting through suspend; its seconds and nanoseconds are summed and
    // converted to the steady clock's tick.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(ts.tv_sec) +
                                                std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace vexa::platform
