#pragma once
// Time sources. Code that measures ages or waits takes a Clock so tests can run in virtual time.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace vexa::platform {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Monotonic time; never goes back.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

// The process's steady clock.
Clock& steady_clock();

// Milliseconds since the Unix epoch, for records that leave the process.
std::int64_t wall_clock_ms();

// Time that keeps counting while the machine sleeps (CLOCK_BOOTTIME).
Duration boot_time();

// Age of `then` at `now`; an instant that lies after `now` counts as age 0.
inline Duration age_of(Instant then, Instant now) {
    return then > now ? Duration::zero() : now - then;
}

// A clock that moves only when told to.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Instant start = Instant{}) : now_(start) {}
    Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(Duration d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    void set(Instant t) {
        std::lock_guard lock(mutex_);
        now_ = t;
    }

private:
    mutable std::mutex mutex_;
    Instant now_;
};

}  // namespace vexa::platform
