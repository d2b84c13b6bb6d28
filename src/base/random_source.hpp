#pragma once
// Sources of random bytes. Key material and ids take a RandomSource so known-answer tests can fix them;
// the operating system's generator lives in platform/random.hpp.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace vexa::base {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills `out` completely. The system source aborts the process rather than return weak bytes.
    virtual void fill(std::span<std::uint8_t> out) = 0;
};

// Hands out queued byte strings in order, then a deterministic counter pattern; for tests.
class ScriptedRandom final : public RandomSource {
public:
    void push(std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        queued_.insert(queued_.end(), bytes.begin(), bytes.end());
    }
    void fill(std::span<std::uint8_t> out) override {
        std::lock_guard lock(mutex_);
        for (auto& b : out) {
            if (!queued_.empty()) {
                b = queued_.front();
                queued_.pop_front();
            } else {
                b = static_cast<std::uint8_t>(counter_++ * 0x9d + 0x3b);
            }
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::uint8_t> queued_;
    std::uint32_t counter_ = 0;
};

}  // namespace vexa::base
